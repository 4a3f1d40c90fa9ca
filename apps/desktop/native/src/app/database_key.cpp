#include "app/database_key.hpp"

#include <limits>
#include <utility>

#include "quorvel/support/crypto.hpp"

namespace quorvel::desktop {

DatabaseKeyBytes::DatabaseKeyBytes(DatabaseKeyBytes&& other) noexcept : bytes_(other.bytes_) {
    other.wipe();
}

DatabaseKeyBytes& DatabaseKeyBytes::operator=(DatabaseKeyBytes&& other) noexcept {
    if (this != &other) {
        bytes_ = other.bytes_;
        other.wipe();
    }
    return *this;
}

void DatabaseKeyBytes::wipe() {
    secure_wipe(bytes_.data(), bytes_.size());
}

namespace {

// Wipes a plaintext buffer over its whole allocation, spare capacity included.
void wipe_buffer(Bytes& buffer) {
    buffer.resize(buffer.capacity());
    secure_wipe(buffer.data(), buffer.size());
    buffer.clear();
}

Result<DatabaseKeyBytes> unlock_key_file(platform::Files& files, platform::DataProtection& protection,
                                         const std::filesystem::path& key_path) {
    auto content = files.read_file(key_path);
    if (!content) return std::unexpected(content.error());
    auto plain = dpapi_transform(protection, *content, false);
    if (!plain) {
        // A key store that cannot be reached says so itself; blaming the key file would send the
        // user after the wrong problem.
        if (plain.error().kind == ErrorKind::busy) return std::unexpected(plain.error());
        return fail(protection.unlock_failure_text(plain.error()));
    }
    Result<DatabaseKeyBytes> result = fail("Invalid database key");
    if (plain->size() == 32) {
        DatabaseKeyBytes key;
        std::copy(plain->begin(), plain->end(), key.bytes().begin());
        result = std::move(key);
    }
    wipe_buffer(*plain);
    return result;
}

Result<DatabaseKeyBytes> create_key_file(platform::Files& files, platform::DataProtection& protection,
                                         const std::filesystem::path& key_path) {
    DatabaseKeyBytes key;
    random_bytes(key.bytes());
    auto blob = dpapi_transform(protection, ByteView(key.bytes()), true);
    if (!blob) return std::unexpected(blob.error());
    auto file = files.create_new(key_path);
    if (!file) return std::unexpected(file.error());
    Status written = (*file)->write(*blob);
    if (written) written = (*file)->flush();
    file->reset();  // closed before it may be removed
    if (!written) {
        // This call created the file, so nobody else relies on it; a removal that fails leaves the
        // write's error as the one to report.
        (void)files.remove_file(key_path);
        return std::unexpected(written.error());
    }
    return key;
}

}  // namespace

Result<Bytes> dpapi_transform(platform::DataProtection& protection, ByteView data, bool protect) {
    if (data.size() > std::numeric_limits<std::uint32_t>::max()) {
        return fail("Data is too large for data protection", ErrorKind::invalid_input);
    }
    return protect ? protection.protect(data, protection_description) : protection.unprotect(data);
}

Result<DatabaseKeyBytes> open_database_key(platform::Files& files, platform::DataProtection& protection,
                                           const std::filesystem::path& data_dir) {
    const auto key_path = data_dir / database_key_file;
    if (files.exists(key_path)) return unlock_key_file(files, protection, key_path);
    if (files.exists(data_dir / database_file))
        return fail("Database key is missing; refusing to replace it");
    return create_key_file(files, protection, key_path);
}

}  // namespace quorvel::desktop
