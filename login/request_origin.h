// Whether a request comes from a page of the NAS's own site: what a form on
// another site, posting to the login with the browser's help, can't fake.
#pragma once

// 1 when the request's Origin header (without one, its Referer) names the
// origin the request was sent to: the same scheme, host and port as the
// request's Host header. A request with neither header counts as the NAS's
// own: browsers send Origin with every POST, so only a client that holds no
// visitor's cookies (a script, curl) comes without. 0 otherwise, "null"
// included. The arguments are the CGI variables (null when unset).
int Is_Same_Origin(const char *origin, const char *referer, const char *host, const char *scheme);
