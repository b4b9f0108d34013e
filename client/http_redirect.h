// Which redirects the client's HTTP session follows. The source rules (https anywhere, plain http
// only to a loopback host) must hold for every hop, or a redirect would slip a downgrade past them.
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorvelle {

// The absolute URL to request after `from` answered with a redirect to `location` (the Location
// header as sent, possibly relative). Throws TransportError "redirect refused: <location>", the
// location redacted (base/url.h), when the target is not http or https, when it leaves https for
// http, when it is http to a host that is not loopback by the channel's rule (judged on the host
// as written, not as resolved), or when it does not resolve at all.
std::string followRedirect(std::string_view from, std::string_view location);

}  // namespace quorvelle
