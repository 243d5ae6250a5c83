#pragma once
// How often transfers of the outbound HTTP client (http_client.hpp) have
// waited for the network in this process: once per reply in the common case,
// however long the other side takes. Kept apart from the client's header so
// that reading it does not touch every user of the client.

#include <cstdint>

namespace ravik {

std::uint64_t httpClientWaits();

}  // namespace ravik
