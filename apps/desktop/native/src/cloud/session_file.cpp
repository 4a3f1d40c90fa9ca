/*
 * Moves a session's Secrets between memory and one protected file. Reading undoes the protection,
 * parses the JSON and then compares the environment; writing runs the other way and puts the file
 * in place by a rename.
 */
#include "cloud/session_file.hpp"

#include "app/database_key.hpp"
#include "cloud/crypto/secret_bytes.hpp"
#include "quorvel/support/try.hpp"

namespace quorvel::desktop::cloud {

// Only the last extension changes, so the file stays in the same folder. The name is fixed, so two
// saves must not overlap.
std::filesystem::path session_temporary_path(const std::filesystem::path& session_path) {
    std::filesystem::path temporary = session_path;
    temporary.replace_extension("tmp");
    return temporary;
}

Result<std::optional<Secrets>> read_secure_session(platform::Files& files,
                                                   platform::DataProtection& protection,
                                                   const std::filesystem::path& session_path,
                                                   std::string_view environment) {
    // No file is a success without a value, which callers can tell apart from a failed read.
    if (!files.exists(session_path)) return std::optional<Secrets>();
    QUORVEL_TRY_ASSIGN(Bytes blob, files.read_file(session_path));
    QUORVEL_TRY_ASSIGN(Bytes plain, dpapi_transform(protection, blob, false));
    // Set up before parsing, so a parse error or a wrong environment wipes the plaintext too.
    crypto::WipeOnExit wipe_plain(plain);
    QUORVEL_TRY_ASSIGN(Secrets secrets, parse_secrets(plain));
    // Byte for byte: another length or any other byte is another environment.
    if (secrets.environment != environment) return fail(std::string(environment_mismatch_text));
    return std::optional<Secrets>(std::move(secrets));
}

Status write_secure_session(platform::Files& files, platform::DataProtection& protection,
                            const std::filesystem::path& session_path, const Secrets& secrets) {
    std::string json = serialize_secrets(secrets);
    crypto::WipeOnExit wipe_json(json);
    QUORVEL_TRY_ASSIGN(Bytes blob, dpapi_transform(protection, as_bytes(json), true));
    const std::filesystem::path temporary = session_temporary_path(session_path);
    {
        // The inner scope ends the handle's life before the rename, and the flush comes first so
        // that the new name does not point to unwritten data.
        QUORVEL_TRY_ASSIGN(auto file, files.create_or_truncate(temporary));
        QUORVEL_TRY(file->write(blob));
        QUORVEL_TRY(file->flush());
    }
    // A failed rename leaves the temporary file behind; the next save truncates it.
    if (!files.rename_over(temporary, session_path)) return fail(std::string(session_save_failed_text));
    return {};
}

Status save_secure_session(CloudRuntime& runtime) {
    return write_secure_session(*runtime.services.files, *runtime.services.protection, runtime.session_path,
                                runtime.session);
}

}  // namespace quorvel::desktop::cloud
