/*
 * Builds an HTTP error response from a problem description, assigning the body only once the JSON
 * has been encoded.
 */
#include "api/problem_json.hpp"

#include "api/json.hpp"

namespace wexa {

MaybeError HttpProblem::WriteTo(apiResponse& w) const {
    w.setHeader("Content-Type", "application/problem+json");
    w.status = static_cast<unsigned>(Status);
    jsonWriter doc;
    doc.beginObject();
    doc.member("status", Status);
    doc.member("title", Title);
    if (!Detail.empty()) {
        doc.member("detail", Detail);
    }
    if (!InvalidParams.empty()) {
        doc.key("invalid-params");
        doc.beginArray();
        for (const auto& p : InvalidParams) {
            doc.beginObject();
            doc.member("name", p.Name);
            doc.member("reason", p.Reason);
            doc.endObject();
        }
        doc.endArray();
    }
    doc.endObject();
    auto body = std::move(doc).finish();
    // Encoding errors surface here rather than at the member calls; by now w already carries the
    // content type and status, but its body is untouched.
    if (!body) {
        return body.error();
    }
    w.body = std::move(*body);
    w.body += '\n';
    return std::nullopt;
}

}  // namespace wexa
