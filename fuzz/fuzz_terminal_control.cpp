// Decodes any input as a phone's terminal control request. A decoded request
// is of the kind its "type" names, and its numbers are already whole values
// within their types (the truncation never overflows).

#include "fuzz_check.h"
#include "protocol/bounded_json.h"
#include "protocol/terminal_control.h"

using namespace zib::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto message = parseBoundedJsonOrDiscarded(text);
    if (message.is_discarded()) {
        return 0;
    }
    const auto kind = terminalRequestKind(message);
    const auto request = decodeTerminalRequest(message);
    if (!request) {
        return 0;
    }
    FUZZ_CHECK(kind && request->kind == *kind);
    FUZZ_CHECK(message.at("type").get<std::string>() == terminalRequestType(*kind));
    // The same request decodes the same from its own fields.
    nlohmann::json again = {{"type", message.at("type")},
                            {"data",
                             {{"reqId", request->reqId ? nlohmann::json(*request->reqId) : nullptr},
                              {"sid", request->sid ? nlohmann::json(*request->sid) : nullptr},
                              {"command", request->command ? nlohmann::json(*request->command) : nullptr},
                              {"cols", request->cols},
                              {"rows", request->rows},
                              {"nextOffset", request->nextOffset},
                              {"explicit", request->explicitGrab}}}};
    const auto decodedAgain = decodeTerminalRequest(again);
    FUZZ_CHECK(decodedAgain && decodedAgain->reqId == request->reqId && decodedAgain->sid == request->sid &&
               decodedAgain->command == request->command && decodedAgain->cols == request->cols &&
               decodedAgain->rows == request->rows && decodedAgain->nextOffset == request->nextOffset &&
               decodedAgain->explicitGrab == request->explicitGrab);
    return 0;
}
