/*
 * The MQTT 5 client of the cloud link, on the kit's connections and the codec (net_mqtt_codec.h).
 *
 * The client leaves the session's policy to its owner and shows it every packet: it sends
 * CONNECT once TCP (and TLS, when the owner starts it in the connect event) is up, raises
 * NetEventMqttOpen at the CONNACK, NetEventMqttCmd for every packet received (SUBACK reason
 * bytes included), NetEventMqttMsg for each PUBLISH delivered, and the connection's close. It
 * runs the QoS 1 and 2 acknowledgements both ways itself (an incoming QoS 2 message is
 * delivered once, however often the broker repeats it before its PUBREL) and never pings on
 * its own: the keep-alive field is sent as given and the owner pings (net_mqtt_ping) and
 * answers the broker's pings (net_mqtt_pong) as it sees fit.
 *
 * No packet above NET_MQTT_MAX_PACKET bytes is sent or taken: a larger message is refused with
 * a log line, a larger incoming packet ends the connection with an error (the broker is told
 * the limit in CONNECT, so a well-behaved one never sends one).
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "net_mgr.h"
#include "net_mqtt_codec.h"
#include "net_str.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A connection to "mqtt://host:port" or "mqtts://host:port" (TLS started by the owner in the
 * connect event, net_tls.h) that sends CONNECT with opts once it is up. Never NULL; failures
 * arrive as events. */
NetConn* net_mqtt_connect(NetMgr* mgr, const char* url, const NetMqttConnectOpts* opts,
                          NetEventHandler fn, void* fn_data);
/* Queues a PUBLISH (QoS 1 and 2 get the next packet identifier, in *id when id is not NULL).
 * False when the connection is no open MQTT connection or the packet would be too large. */
bool net_mqtt_publish(NetConn* conn, const NetMqttPublishOpts* opts, uint16_t* id);
/* Subscribes to one topic filter with the given maximum QoS; the packet identifier, 0 when the
 * connection is no open MQTT connection. */
uint16_t net_mqtt_subscribe(NetConn* conn, NetStr topic, uint8_t qos);
void net_mqtt_ping(NetConn* conn);
void net_mqtt_pong(NetConn* conn);
/* Sends DISCONNECT with the reason code and closes once it is out. */
void net_mqtt_disconnect(NetConn* conn, uint8_t reason);

#ifdef __cplusplus
}
#endif
