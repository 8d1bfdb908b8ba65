/*
 * The MQTT 5 codec of the cloud link: pure functions with no connection behind them. Encoders
 * for every packet the client sends, and a decoder for every packet a broker may send that
 * checks each packet's form (properties included) and refuses what a broker may not send a
 * client. It is a library of its own (netkit_mqtt_codec) with nothing of the kit's connections
 * in it; the client (net_mqtt.h) runs on it.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "net_str.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The cloud bridge carries whole files in messages: 1 MiB is its limit. */
#define NET_MQTT_MAX_PACKET (1024 * 1024)

typedef enum {
    NetMqttConnect = 1,
    NetMqttConnack = 2,
    NetMqttPublish = 3,
    NetMqttPuback = 4,
    NetMqttPubrec = 5,
    NetMqttPubrel = 6,
    NetMqttPubcomp = 7,
    NetMqttSubscribe = 8,
    NetMqttSuback = 9,
    NetMqttUnsubscribe = 10,
    NetMqttUnsuback = 11,
    NetMqttPingreq = 12,
    NetMqttPingresp = 13,
    NetMqttDisconnect = 14,
    NetMqttAuth = 15,
} NetMqttType;

/* Incoming QoS 2 messages the client lets the broker have open at once (announced in CONNECT
 * as Receive Maximum). */
#define NET_MQTT_RECEIVE_MAXIMUM 64

/* Property identifiers the firmware reads or writes. */
#define NET_MQTT_PROP_RESPONSE_TOPIC 0x08
#define NET_MQTT_PROP_CORRELATION_DATA 0x09

/* A decoded packet; every slice points into the bytes given to the decoder. */
typedef struct {
    NetMqttType type;
    uint8_t flags; /* the low four bits of the first byte */
    uint8_t qos;   /* PUBLISH */
    bool dup;      /* PUBLISH */
    bool retain;   /* PUBLISH */
    uint16_t id;   /* packet identifier; 0 for packets without one */
    /* CONNACK: the return code; acknowledgements and DISCONNECT: the reason code (0 when the
     * packet leaves it out). */
    uint8_t reason;
    uint8_t connack_flags;   /* CONNACK: bit 0 is "session present" */
    NetStr topic;            /* PUBLISH */
    NetStr props;            /* the properties' bytes, checked for form */
    NetStr response_topic;   /* PUBLISH property 8, empty when absent */
    NetStr correlation_data; /* PUBLISH property 9, empty when absent */
    /* PUBLISH: the message; SUBACK / UNSUBACK: the reason codes (one per topic filter). */
    NetStr payload;
    NetStr packet; /* the whole packet */
} NetMqttPacket;

typedef enum {
    NetMqttParseIncomplete = 0,
    NetMqttParseBad = -1,      /* not a packet a broker may send in that form */
    NetMqttParseTooLarge = -2, /* announces more than max_packet bytes */
} NetMqttParseResult;

/* Decodes the packet at the start of data. Returns its length (> 0), or a NetMqttParseResult.
 * A packet above max_packet bytes is TooLarge as soon as its length field is complete. */
long net_mqtt_parse(const uint8_t* data, size_t len, size_t max_packet, NetMqttPacket* out);

typedef struct {
    const char* client_id;
    const char* user;     /* NULL or "": no user name */
    const char* password; /* NULL or "": no password */
    uint16_t keep_alive;  /* seconds, sent as given (0: none) */
    bool clean_start;
} NetMqttConnectOpts;

typedef struct {
    NetStr topic;
    NetStr message;
    uint8_t qos; /* 0, 1 or 2 */
    bool retain;
    NetStr response_topic;   /* written when not empty */
    NetStr correlation_data; /* written when not empty */
} NetMqttPublishOpts;

/* Encoders: each writes the packet into out when it fits out_size and returns its length (the
 * length needed when out is NULL or too small); 0 when the options make no valid packet (a
 * text above 65535 bytes, a packet above NET_MQTT_MAX_PACKET, QoS above 2, QoS 1 or 2 without
 * a packet identifier). */
size_t net_mqtt_encode_connect(const NetMqttConnectOpts* opts, uint8_t* out, size_t out_size);
size_t net_mqtt_encode_publish(const NetMqttPublishOpts* opts, uint16_t id, bool dup, uint8_t* out,
                               size_t out_size);
size_t net_mqtt_encode_subscribe(NetStr topic, uint8_t qos, uint16_t id, uint8_t* out,
                                 size_t out_size);
/* PUBACK, PUBREC, PUBREL or PUBCOMP with a reason code. */
size_t net_mqtt_encode_ack(NetMqttType type, uint16_t id, uint8_t reason, uint8_t* out,
                           size_t out_size);
/* PINGREQ, PINGRESP, or DISCONNECT with a reason code. */
size_t net_mqtt_encode_simple(NetMqttType type, uint8_t reason, uint8_t* out, size_t out_size);

#ifdef __cplusplus
}
#endif
