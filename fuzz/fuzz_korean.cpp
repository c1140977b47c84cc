// fuzz_korean.cpp - fuzz target of the Korean conversions: arbitrary bytes
// (up to the first NUL) go through base64 both ways, the decoding of
// encoded words, the ISO-2022-KR reading of a line (whole, and in two
// pieces), the tests of EUC-KR text and of charset labels, and the writing
// of a header line and of a body line in the SMTP client's data phase.
// Each result must stay within its bound: decoding never makes text
// longer, encoding at most 4/3 of it plus the words' and shifts' frames.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzzsetup.h"
#include "runtime/quorvane.h"
#include "runtime/util.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzstartup();
    return 0;
}

// written - what writer puts out for line on a connection in the data phase
template <typename Writer>
static std::string written(const std::string &line, Writer writer) {
    char *data = nullptr;
    size_t size = 0;
    MailerDef m{};
    m.md_eol = const_cast<char *>("\r\n");
    Mci mci{};
    mci.mci_mailer = &m;
    mci.mci_phase = "client DATA 354";
    mci.mci_out = open_memstream(&data, &size);
    fuzzassert(mci.mci_out != nullptr);
    std::string copy = line;
    writer(copy.data(), &mci);
    fclose(mci.mci_out);
    std::string out(data, size);
    free(data);
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    const size_t n = text.size();

    std::string out, back;
    string_to_base64(out, text);
    fuzzassert(out.size() == (n + 2) / 3 * 4);
    base64_to_string(back, out);
    fuzzassert(back.compare(0, n, text) == 0 && back.size() - n <= 2);
    base64_to_string(back, text);
    fuzzassert(back.size() <= n * 3 / 4);

    fuzzassert(decodekoreanwords(text).size() <= n);

    std::string line = text;
    KoreanShift state;
    unshiftkorean(line.data(), state);
    fuzzassert(strlen(line.c_str()) <= n);
    std::string first = text.substr(0, n / 2), second = text.substr(n / 2);
    state = KoreanShift{};
    unshiftkorean(first.data(), state);
    unshiftkorean(second.data(), state);
    fuzzassert(strlen(first.c_str()) + strlen(second.c_str()) <= n);

    bool eightbit = false;
    (void)euckrtext(text, &eightbit);
    (void)namesothercharset(text);

    // Newlines would make putline write several lines: keep to one.
    const std::string oneline = text.substr(0, text.find('\n'));
    const size_t m = oneline.size();
    KoreanOutput = true;
    const std::string header = written(oneline, puthdrl);
    fuzzassert(header.size() <= m * 4 / 3 + 16 * (m + 1) + 2);
    const std::string body = written(oneline, [](char *l, Mci *c) { putbodl(l, c, true); });
    fuzzassert(body.size() <= 4 + 3 * m + 2 + 2);
    KoreanOutput = false;
    return 0;
}
