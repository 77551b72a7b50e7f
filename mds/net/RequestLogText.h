// The text of a request as log lines show it: the message's own ToStr, with control characters
// written as "\xNN". Names and paths in a request come from clients; printed raw, a newline in a
// file name would start a line of its own that reads like one the server wrote. Every log line
// of the request path that shows a request's text goes through this.
#pragma once

#include <string>

class NetMessage;

std::string RequestLogText(const NetMessage& msg);
