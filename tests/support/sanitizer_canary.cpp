// Reads one element past a heap block. Under AddressSanitizer this aborts with
// a heap-buffer-overflow report; if it exits 0, the sanitizer is not on.
#include <cstdio>
#include <memory>

int main(int argc, char**) {
    auto block = std::make_unique<int[]>(4);
    const int pastTheEnd = 3 + argc; // 4 when run without arguments; hidden from the compiler's bounds check
    std::printf("%d\n", block[pastTheEnd]);
    return 0;
}
