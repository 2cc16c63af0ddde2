// Canonicalises any JSON input. The canonical text is valid UTF-8, decodes to
// the same value, and is its own canonical form.

#include "fuzz_check.h"
#include "protocol/canonical_json.h"
#include "protocol/utf8.h"

using namespace zib::protocol;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const json value = json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) {
        return 0;
    }
    const std::string canonical = canonicalJsonEncode(value);
    FUZZ_CHECK(utf8::isValid(canonical));
    const json decoded = json::parse(canonical);
    FUZZ_CHECK(decoded == value);
    FUZZ_CHECK(canonicalJsonEncode(decoded) == canonical);
    return 0;
}
