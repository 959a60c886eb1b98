// What an opening handshake's Origin header says about the page that connects:
// no web page, a page served from this machine, or a page of another web site.
#pragma once

#include <string_view>

namespace quarrow::websocket {

enum class OriginKind {
    NotWeb,    // no http or https origin: empty, "null", another scheme, or no scheme at all
    Loopback,  // http or https on localhost, 127.0.0.0/8 or [::1]
    Foreign,   // any other http or https origin, malformed ones included
};

// Classifies one Origin field value. The value may list several origins separated
// by blanks; the list is Foreign as soon as one of them is, Loopback when one is
// and none is Foreign.
OriginKind classify_origin(std::string_view value);

}  // namespace quarrow::websocket
