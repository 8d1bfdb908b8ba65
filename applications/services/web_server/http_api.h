/*
 * The HTTP API under "/api": the access gate every request passes first (access mode, API
 * token, API version), the "access" and "version" endpoints, the table of endpoint families,
 * and the reply forms every endpoint answers with.
 */
#pragma once

#include <netkit/net_http.h>
#include <stdbool.h>

#include "web_server.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HTTP_API_VERSION_MAJOR 2u
#define HTTP_API_VERSION_MINOR 0u
#define HTTP_API_VERSION_PATCH 0u

/* Settings of the access gate, in the server's data folder. */
#define HTTP_API_ACCESS_SETTINGS_PATH "/data/access.json"
/* An access key has 4 to 10 characters. */
#define HTTP_API_ACCESS_KEY_MIN 4
#define HTTP_API_ACCESS_KEY_MAX 10

#define HTTP_API_CORS_HEADERS                                  \
    "Access-Control-Allow-Origin: *\r\n"                       \
    "Access-Control-Allow-Methods: GET, POST, PUT, DELETE\r\n" \
    "Access-Control-Allow-Headers: *\r\n"
#define HTTP_API_JSON_HEADERS HTTP_API_CORS_HEADERS "Content-Type: application/json\r\n"

typedef enum {
    ApiAccessDisabled = 0,    /* only the USB network and the device itself */
    ApiAccessEnabled = 1,     /* every client */
    ApiAccessKeyRequired = 2, /* every client with the access key */
} ApiAccessMode;

/* The "/api" row's context. */
typedef struct {
    HttpHandlersList_t api_list;
    ApiAccessMode access_mode;
    char access_key[HTTP_API_ACCESS_KEY_MAX + 1]; /* empty when there is none */
    struct HttpTokenGuard* token_guard;           /* peers that sent wrong tokens */
} ApiRootCtx;

/* The "/api" row of the root table (context ApiRootCtx). */
extern const HttpHandler http_api_root_handler;

/* 200 {"result":"OK"} */
void http_api_reply_ok(NetConn* conn);
/* status {"error":"<message>"} */
void http_api_reply_error(NetConn* conn, int status, const char* message);
/* Answers status {"error":"<message>"} at the header stage, takes the connection off the HTTP
 * parser (its body is never read) and closes it once the answer is out. */
void http_api_refuse(NetConn* conn, NetHttpMessage* hm, int status, const char* message);
/* 429 {"error":"Too Many Requests"} with Retry-After, at the header stage, as http_api_refuse. */
void http_api_refuse_retry_after(NetConn* conn, NetHttpMessage* hm, uint32_t seconds);
/* status {<pairs>}: the inner "key":value list, printf-style. */
void http_api_reply_data(NetConn* conn, int status, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif
