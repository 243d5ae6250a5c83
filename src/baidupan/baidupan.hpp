#pragma once
// The Netdisk client library in one include.
#include "baidupan/client.hpp"
#include "baidupan/oauth.hpp"
#include "baidupan/ratelimit.hpp"
#include "baidupan/resume.hpp"
