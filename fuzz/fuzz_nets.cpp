// Network lists: the input is the text of TRUSTED_SENDERS. A list that parses prints back as
// networks that parse again to the same networks, each with its host bits clear, and every
// network holds its own first and last address; an error quotes the entry or names the empty
// one.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "settings/trusted_nets.hpp"

namespace {

using namespace wexa;  // a harness of one subsystem

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the fuzzer's bytes as text
    const std::string_view text{reinterpret_cast<const char*>(data), size};
    const auto nets = ParseNetList(text);
    if (!nets) {
        const auto& why = nets.error().Text();
        fuzzCheck(why.starts_with("'") || why == "empty network in the list",
                  "the error quotes the entry or names the empty one");
        return 0;
    }
    fuzzCheck(text.empty() == nets->empty(), "only the empty text is the empty list");
    for (const auto& net : *nets) {
        fuzzCheck(net.prefix >= 0 && net.prefix <= 32, "an IPv4 prefix length");
        const auto again = ParseNet(net.Text());
        fuzzCheck(again.has_value() && *again == net, "a network's text parses to itself");
        const std::uint32_t hostBits =
            net.prefix == 0 ? ~0U : (std::uint32_t{1} << (32 - net.prefix)) - 1;
        fuzzCheck((net.addr & hostBits) == 0, "host bits clear");
        fuzzCheck(net.Contains(net.addr) && net.Contains(net.addr | hostBits),
                  "a network holds its first and last address");
    }
    return 0;
}
