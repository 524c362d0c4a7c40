// Keeps this server's answers to its own pages: a request addressed by a name that is not this
// computer's (a rebound DNS name) is refused, and so are reads and changes that another site's
// page made a browser send.
#pragma once
#include <string>

#include "webserver/src/httpRequest.h"

// The headers a page of this server sends: the page token with each change, and the ask for the
// token with its read of the configuration script. A link, a form or an image cannot set a
// header, and another site's script cannot set one without the browser first asking this
// server (OPTIONS), which refuses.
#define PAGE_TOKEN_HEADER "X-Kavrin-Token"
#define PAGE_ASKS_HEADER "X-Kavrin-Page"

// /config with any parameter but "_", /alert's create, update and delete, and /filter with any
// action but list (an unknown action is refused like a change).
int isStateChangingRequest(const Request* request);
// Sec-Fetch-Site other than same-origin or none, or an Origin or Referer naming another host
// and port than the Host header.
int isCrossSiteRequest(const Request* request);
// A name or address of this computer: loopback, the host name (or its first label, alone or with
// ".local"), an interface address, the feed's web.rss.host or one of the names in
// web.allowed_hosts (for a reverse proxy or a collector on another machine), separated by commas
// or spaces.
int isOwnHostName(const std::string& name);
// Reads web.rss.host and web.allowed_hosts from the open database, for requests that do not
// open it; setupWeb calls it.
void readTrustedHostNames();
// 1 unless a Host header names another computer. A client that sends none is no browser, and so
// no page's rebound name can have sent it.
int isTrustedHost(const Request* request);
// A read another site's page asked for: Sec-Fetch-Site other than same-origin or none for
// anything but a page the user went to (Sec-Fetch-Dest document), or an Origin naming another
// host and port than the Host header.
int isCrossSiteRead(const Request* request);
// The database's page token, made when the open database has none (or one not of its form); ""
// when it can be neither read nor made.
std::string pageToken();
// 1 when the request carries the page token, compared in constant time, and is not a navigation.
int hasPageToken(const Request* request);
// 1 when a page's script asks for the token with its read of the configuration script.
int asksForPageToken(const Request* request);
// For the router before the handler runs (the database open where the route needs it): -1 when
// the request was refused with 403 (a foreign Host on any route, a cross-site read of a route not
// open across sites, a cross-site change, a change without the page token), otherwise the admin
// flag to pass on.
int guardRequest(int fd, const Request* request, int allowAdmin, int openAcrossSites);
