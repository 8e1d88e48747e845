// The cloud service's confirmation of an access token, as the access gate sees it: one call per check,
// giving the answer's status or a transport failure. The gate depends on this interface only, so tests can
// put a scripted checker in place of the network. Implementations must allow calls from many threads at
// once.
#pragma once

#include <string>

#include "cloud/result.h"

namespace kivo::cloud {

class TokenChecker {
 public:
  virtual ~TokenChecker() = default;
  // Asks whether `authorization` (an Authorization header value, passed on unchanged) is accepted.
  virtual Result check_token(const std::string& authorization) = 0;
};

}  // namespace kivo::cloud
