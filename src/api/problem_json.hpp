#pragma once

#include <string>
#include <vector>

#include "api/router.hpp"
#include "common/error.hpp"

namespace wexa {

// One parameter that failed validation.
struct InvalidParamDesc {
    std::string Name;    // "name"
    std::string Reason;  // "reason"
};

// A problem document, the body of the API's error replies: status, title and, when not
// empty, detail and the parameters that failed validation. No type or instance member.
struct HttpProblem {
    int Status = 0;                               // "status", repeated from the response
    std::string Title;                            // "title"
    std::string Detail;                           // "detail", left out when empty
    std::vector<InvalidParamDesc> InvalidParams;  // "invalid-params", left out when empty

    // Makes the document the whole response: Content-Type "application/problem+json", the
    // status, and the compact document followed by one newline. Returns the encoding error.
    MaybeError WriteTo(apiResponse& w) const;
};

}  // namespace wexa
