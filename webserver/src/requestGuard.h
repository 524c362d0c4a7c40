// Keeps changes of state to this server's own pages: a change that another site's page made a
// browser send is refused, and a request addressed by a name that is not this computer's (a
// rebound DNS name) may not administer.
#pragma once
#include <string>

#include "webserver/src/httpRequest.h"

// /config with any parameter but "_", and /alert's create, update and delete.
int isStateChangingRequest(const Request* request);
// Sec-Fetch-Site other than same-origin or none, or an Origin or Referer naming another host
// and port than the Host header.
int isCrossSiteRequest(const Request* request);
// A name or address of this computer: loopback, the host name, an interface address, or the
// configured web.rss.host (the database must be open for that one).
int isOwnHostName(const std::string& name);
// 1 unless a Host header names another computer.
int isTrustedHost(const Request* request);
// For the router, with the database open, before the handler runs: -1 when the request was
// refused (the 403 answer is written), otherwise the admin flag to pass on.
int guardRequest(int fd, const Request* request, int allowAdmin);
