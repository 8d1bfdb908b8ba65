// Inside the web server: what its files share.
#pragma once

#include <usb_network/usb_network.h>

#include "web_server.h"

// Answers a request with a File row's file or from a Dir row's folder. Paths that could leave
// the folder are answered as not found.
void http_static_serve(NetConn* conn, NetHttpMessage* hm, const HttpHandler* row, bool dir);

// Whether a decoded request path names something under the folder it is served from: no "."
// or ".." segment, no backslash (a NUL never survives decoding).
bool http_static_path_is_safe(const char* path);

// The root table and the listener on mgr, on the calling thread (which polls mgr from then on).
// The service does this once at start; tests run the server on a thread of their own.
NetConn* web_server_listen(NetMgr* mgr);
// The same listener routing through another root list (tests of the routing itself).
NetConn* web_server_listen_list(NetMgr* mgr, HttpHandlersList_t* root);
// Frees the root table again (tests, after freeing mgr).
void web_server_forget(void);

// The USB link whose leases and host name the access gate knows: the service sets the record
// "usb_network" before it listens; NULL (tests of other things) puts nobody on the cable.
void web_server_set_usb_network(const UsbNetwork* usb_network);
const UsbNetwork* web_server_usb_network(void);
