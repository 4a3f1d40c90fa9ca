// Writes the search's folding table (a C++ source) from the trigram tokenizer of the SQLite build
// the store is linked with, so that the table always describes the engine in use:
//
//   - how the tokenizer folds each character (the characters it changes, with what they become);
//   - the characters for which the index's folding and LIKE's agree: every character that the
//     index takes for the same one is one that LIKE takes for the same one, and the other way
//     round. LIKE folds ASCII letters only; the tokenizer folds Unicode case, and also folds some
//     non-ASCII characters onto ASCII letters (the long s onto s, the Kelvin sign onto k).
//
// A search text made only of such characters is answered by the index exactly. The build stops
// when the tokenizer does not behave as this table assumes.
//
// Usage: search_folding_gen <output.cpp>
#include <sqlite3.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

[[noreturn]] void refuse(const std::string& why) {
    std::fprintf(stderr, "search_folding_gen: %s\n", why.c_str());
    std::exit(1);
}

// Only scalar values are encoded here (the callers skip surrogates).
std::string utf8(char32_t c) {
    char out[U8_MAX_LENGTH];
    std::int32_t size = 0;
    UBool error = false;
    U8_APPEND(out, size, U8_MAX_LENGTH, static_cast<UChar32>(c), error);
    if (error) refuse("a value that is not a Unicode scalar value");
    return std::string(out, static_cast<std::size_t>(size));
}

// The bytes that SQLite's UTF-8 reader takes for the 32-bit value `c`: a lead byte that adds no
// bits, then six continuation bytes of six bits each (the top four bits fall off).
std::string long_form(std::uint32_t c) {
    std::string out(1, static_cast<char>(0xC0));
    for (int shift = 30; shift >= 0; shift -= 6) out += static_cast<char>(0x80 | ((c >> shift) & 0x3F));
    return out;
}

class Trigram {
  public:
    Trigram() {
        if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
            SQLITE_OK)
            refuse("cannot open a database in memory");
        fts5_api* api = nullptr;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK)
            refuse("the SQLite build has no FTS5");
        sqlite3_bind_pointer(stmt, 1, &api, "fts5_api_ptr", nullptr);
        sqlite3_step(stmt);
        sqlite3_finalize(stmt);
        void* user = nullptr;
        if (!api || api->xFindTokenizer(api, "trigram", &user, &tokenizer_) != SQLITE_OK)
            refuse("the SQLite build has no trigram tokenizer");
        // As the full-text tables create it: tokenize='trigram', no options.
        if (tokenizer_.xCreate(user, nullptr, 0, &instance_) != SQLITE_OK)
            refuse("cannot create the tokenizer");
    }
    ~Trigram() {
        tokenizer_.xDelete(instance_);
        sqlite3_close(db_);
    }

    std::vector<std::string> tokens(const std::string& text) {
        std::vector<std::string> out;
        auto collect = [](void* ctx, int, const char* token, int size, int, int) {
            static_cast<std::vector<std::string>*>(ctx)->emplace_back(token, static_cast<std::size_t>(size));
            return SQLITE_OK;
        };
        if (tokenizer_.xTokenize(instance_, &out, FTS5_TOKENIZE_DOCUMENT, text.data(),
                                 static_cast<int>(text.size()), collect) != SQLITE_OK) {
            refuse("the tokenizer failed");
        }
        return out;
    }

  private:
    sqlite3* db_ = nullptr;
    fts5_tokenizer tokenizer_{};
    Fts5Tokenizer* instance_ = nullptr;
};

// Decodes the one character that `bytes` holds in well-formed UTF-8 (which is the shortest form).
char32_t decode_one(const std::string& bytes) {
    std::int32_t offset = 0;
    UChar32 c = 0;
    U8_NEXT(bytes.data(), offset, static_cast<std::int32_t>(bytes.size()), c);
    if (c < 0) refuse("a token that is not UTF-8");
    if (static_cast<std::size_t>(offset) != bytes.size()) refuse("a token character of unexpected length");
    return static_cast<char32_t>(c);
}

bool is_scalar(char32_t c) {
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// The characters that SQLite's UTF-8 reader can produce from stored text (besides the values above
// U+10FFFF, which only invalid UTF-8 gives and which are dealt with apart): U+FFFE and U+FFFF are
// read as U+FFFD, like surrogates.
bool is_read_as_itself(char32_t c) {
    return is_scalar(c) && c != 0xFFFE && c != 0xFFFF;
}

char32_t ascii_lower(char32_t c) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) refuse("usage: search_folding_gen <output.cpp>");
    Trigram trigram;

    // The folding of every character the reader can produce, from the trigram of three of it.
    std::vector<char32_t> fold(0x110000, 0);
    for (char32_t c = 1; c <= 0x10FFFF; ++c) {
        if (!is_read_as_itself(c)) continue;
        std::string one = utf8(c);
        auto tokens = trigram.tokens(one + one + one);
        if (tokens.size() != 1 || tokens[0].size() % 3 != 0)
            refuse("three equal characters are not one trigram");
        std::string first = tokens[0].substr(0, tokens[0].size() / 3);
        if (tokens[0] != first + first + first) refuse("a character folds differently in one trigram");
        fold[c] = decode_one(first);
        if (!is_read_as_itself(fold[c])) refuse("a character folds onto one that cannot be stored");
    }
    // Values beyond U+10FFFF keep a four-byte form in the index, so they never meet a character
    // whose folded form is shorter; the table relies on that.
    for (std::uint32_t c : {0x110000u, 0x1FFFFFu, 0x200041u, 0x7FFFFFFFu, 0x80000041u, 0xFFFFFFFFu}) {
        auto tokens = trigram.tokens(long_form(c) + long_form(c) + long_form(c));
        if (tokens.size() != 1 || tokens[0].size() != 12)
            refuse("a value beyond U+10FFFF folds into a short form");
    }

    std::map<char32_t, std::set<char32_t>> same_in_index;  // folded form -> the characters that fold onto it
    for (char32_t c = 1; c <= 0x10FFFF; ++c) {
        if (is_read_as_itself(c)) same_in_index[fold[c]].insert(c);
    }

    std::array<std::uint64_t, 1024> exact{};
    std::size_t exact_count = 0;
    for (char32_t c = 2; c < 0x10000; ++c) {
        if (!is_read_as_itself(c) || fold[c] >= 0x10000) continue;
        // LIKE: the character itself, and the other case of an ASCII letter.
        std::set<char32_t> same_in_like = {c};
        if (c < 0x80 && ascii_lower(c) != c) same_in_like.insert(ascii_lower(c));
        if (c >= 'a' && c <= 'z') same_in_like.insert(c - ('a' - 'A'));
        // The search folds such a text itself (ASCII letters to lower case, nothing else), so the
        // character must fold that way in the index too.
        if (same_in_index.at(fold[c]) != same_in_like || fold[c] != ascii_lower(c)) continue;
        exact[c / 64] |= std::uint64_t{1} << (c % 64);
        ++exact_count;
    }

    std::string out =
        "// Generated by search_folding_gen from the trigram tokenizer of the linked SQLite build. Do not "
        "edit.\n"
        "#include \"store/search_folding.hpp\"\n\n"
        "namespace quorvel::store_detail {\n\n";
    out += "// " + std::to_string(exact_count) + " characters of the Basic Multilingual Plane.\n";
    out += "const std::uint64_t trigram_exact_bits[1024] = {\n";
    for (std::size_t i = 0; i < exact.size(); ++i) {
        char word[32];
        std::snprintf(word, sizeof word, "0x%016llxull,", static_cast<unsigned long long>(exact[i]));
        out += (i % 4 == 0 ? "    " : " ") + std::string(word) + (i % 4 == 3 ? "\n" : "");
    }
    out += "};\n\n";
    std::size_t changed = 0;
    std::string pairs;
    for (char32_t c = 1; c <= 0x10FFFF; ++c) {
        if (!is_read_as_itself(c) || fold[c] == c) continue;
        char pair[48];
        std::snprintf(pair, sizeof pair, "    {0x%05x, 0x%05x},\n", static_cast<unsigned>(c),
                      static_cast<unsigned>(fold[c]));
        pairs += pair;
        ++changed;
    }
    out += "const TrigramFold trigram_folds[] = {\n" + pairs + "};\n";
    out += "const std::size_t trigram_fold_count = " + std::to_string(changed) + ";\n\n";
    // FNV-1a over the table's text: what was computed from one engine's folding is known for it.
    std::uint64_t digest = 0xcbf29ce484222325ull;
    for (unsigned char c : out) digest = (digest ^ c) * 0x100000001b3ull;
    char digest_text[64];
    std::snprintf(digest_text, sizeof digest_text, "0x%016llxull", static_cast<unsigned long long>(digest));
    out += "const std::uint64_t trigram_folding_digest = " + std::string(digest_text) + ";\n\n";
    out += "}  // namespace quorvel::store_detail\n";

    // Written whole or not at all, so that a failed run leaves no half table for the build.
    std::string temporary = std::string(argv[1]) + ".tmp";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file || std::fwrite(out.data(), 1, out.size(), file) != out.size() || std::fclose(file) != 0)
        refuse("cannot write " + temporary);
    if (std::rename(temporary.c_str(), argv[1]) != 0) refuse(std::string("cannot write ") + argv[1]);
    return 0;
}
