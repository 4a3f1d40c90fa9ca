/*
 * Stores a start command as a desktop entry file and reads it back as UTF-16LE bytes. Reading goes
 * from the file's text to an argument list, then to command text and UTF-16; set_value() runs the
 * same steps the other way and ends in replace_file(). Nothing is cached, so value_size() and
 * read_value() each read the file again and the entry may change between them. open_for_writing()
 * creates the folder that set_value() needs for its temporary file, so it comes first.
 */
#include "platform/linux/xdg_start_at_login.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/autostart_entry.hpp"
#include "platform/linux/posix_services.hpp"

namespace quorvel::linux_desktop {

namespace {

// Entries larger than this are no entry of ours; reading stops there.
constexpr std::size_t max_entry_size = 64 * 1024;

// The error number is an argument so that a caller can save errno before close() or unlink()
// overwrites it.
std::unexpected<Error> autostart_failure(const std::string& what, int code) {
    return fail(what + ": " + std::strerror(code), ErrorKind::io);
}

Result<std::optional<std::string>> read_entry(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file, or a missing folder above it, is an ordinary "no entry" and not an
        // error.
        if (errno == ENOENT) return std::optional<std::string>{};
        return autostart_failure("Cannot open " + path.string(), errno);
    }
    std::string text;
    char buffer[4096];
    // The size is tested before each read, so the text can pass the limit by one buffer: at
    // exactly 65536 bytes one more read may bring it to 69632.
    while (text.size() <= max_entry_size) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int code = errno;
            ::close(fd);
            return autostart_failure("Cannot read " + path.string(), code);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional(std::move(text));
}

// Appends two zero bytes as the terminator, so "A" becomes 41 00 00 00. A character outside the
// basic plane counts as two units.
Result<Bytes> utf16_with_terminator(const std::string& text) {
    glong units = 0;
    GError* error = nullptr;
    gunichar2* utf16 = g_utf8_to_utf16(text.data(), static_cast<glong>(text.size()), nullptr, &units, &error);
    if (!utf16) {
        g_clear_error(&error);
        return fail("The autostart entry's command is not valid text");
    }
    Bytes out;
    out.reserve(static_cast<std::size_t>(units + 1) * 2);
    for (glong i = 0; i < units; ++i) {
        // Low byte first, written out by hand so that the result is little-endian whatever the
        // machine's own byte order.
        out.push_back(static_cast<std::uint8_t>(utf16[i] & 0xff));
        out.push_back(static_cast<std::uint8_t>(utf16[i] >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    g_free(utf16);
    return out;
}

Result<std::string> text_of_utf16(ByteView bytes) {
    if (bytes.size() % 2 != 0) return fail("The start command is not UTF-16 text", ErrorKind::invalid_input);
    std::vector<gunichar2> units;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        gunichar2 unit = static_cast<gunichar2>(bytes[i] | (bytes[i + 1] << 8));
        // The first zero unit ends the text and whatever follows is ignored: 41 00 00 00 42 00
        // gives "A".
        if (unit == 0) break;
        units.push_back(unit);
    }
    GError* error = nullptr;
    glong written = 0;
    gchar* utf8 = g_utf16_to_utf8(units.data(), static_cast<glong>(units.size()), nullptr, &written, &error);
    if (!utf8) {
        g_clear_error(&error);
        return fail("The start command is not valid UTF-16 text", ErrorKind::invalid_input);
    }
    std::string text(utf8, static_cast<std::size_t>(written));
    g_free(utf8);
    return text;
}

// Writes the whole file beside its final name, flushes it, then renames it into place.
Status replace_file(const std::filesystem::path& path, const std::string& text) {
    // The temporary file sits in the target's own folder because rename() cannot cross file
    // systems. mkstemp() replaces the X's inside this string, so temp then holds the real name for
    // unlink() and rename().
    std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return autostart_failure("Cannot create a file in " + path.parent_path().string(), errno);
    auto abandon = [&](int code) {
        ::close(fd);
        ::unlink(temp.c_str());
        return autostart_failure("Cannot write " + path.string(), code);
    };
    // mkstemp() creates the file for its owner alone; this makes it readable to others, whatever
    // the umask.
    if (::fchmod(fd, 0644) != 0) return abandon(errno);
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return abandon(errno);
        // write() may take only part of the text, so the next round goes on from the first byte
        // not yet written.
        done += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // empty or partial file.
    if (::fsync(fd) != 0) return abandon(errno);
    ::close(fd);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int code = errno;
        ::unlink(temp.c_str());
        return autostart_failure("Cannot replace " + path.string(), code);
    }
    // Flushing the folder makes the rename itself last through a crash. The new entry is already
    // in place by now, so a failure here is ignored.
    int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace

Result<std::filesystem::path> XdgStartAtLogin::entry_path() const {
    auto config = xdg_config_home();
    if (!config) return config;
    return *config / "autostart" / (identifier_ + ".desktop");
}

Result<std::optional<Bytes>> XdgStartAtLogin::current_value() {
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());
    auto text = read_entry(*path);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::optional<Bytes>{};
    auto argv = autostart_entry_arguments(**text);
    // An entry that does not parse reads the same as no entry at all.
    if (!argv) return std::optional<Bytes>{};
    auto value = utf16_with_terminator(value_text_for(*argv));
    if (!value) return std::unexpected(value.error());
    return std::optional(std::move(*value));
}

Result<std::optional<std::uint32_t>> XdgStartAtLogin::value_size() {
    auto value = current_value();
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::optional<std::uint32_t>{};
    return std::optional(static_cast<std::uint32_t>((*value)->size()));
}

// The result is exactly `size` bytes long. A shorter value is filled up with zeros, so 40 bytes
// read with size 44 end in four extra zeros; a longer one is an error, since cutting it would lose
// part of the command.
Result<Bytes> XdgStartAtLogin::read_value(std::uint32_t size) {
    auto value = current_value();
    if (!value) return std::unexpected(value.error());
    if (!*value) return fail("The autostart entry is gone");
    if ((*value)->size() > size) return fail("The autostart entry changed while it was read");
    Bytes out = std::move(**value);
    out.resize(size, 0);
    return out;
}

Status XdgStartAtLogin::open_for_writing() {
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());
    std::filesystem::path current;
    // Creates the folders from the root down, as mkdir() makes one level at a time. Levels that
    // exist answer EEXIST and are passed over; new ones are open to the owner only.
    for (const auto& part : path->parent_path()) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST)
            return autostart_failure("Cannot create the folder " + current.string(), errno);
    }
    if (::access(path->parent_path().c_str(), W_OK) != 0)
        return autostart_failure("Cannot write to " + path->parent_path().string(), errno);
    return {};
}

// Every conversion comes before the file is touched, so a value that cannot be converted leaves
// the current entry as it was.
Status XdgStartAtLogin::set_value(ByteView utf16_with_terminator) {
    auto text = text_of_utf16(utf16_with_terminator);
    if (!text) return std::unexpected(text.error());
    auto argv = arguments_of_value_text(*text);
    if (!argv) return std::unexpected(argv.error());
    auto entry = autostart_entry_text(*argv);
    if (!entry) return std::unexpected(entry.error());
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());
    return replace_file(*path, *entry);
}

Result<bool> XdgStartAtLogin::delete_value() {
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());
    // True means an entry was removed, false that there was none; both count as success.
    if (::unlink(path->c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    return autostart_failure("Cannot remove " + path->string(), errno);
}

Result<std::string> XdgStartAtLogin::executable_path() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return fail("The path of the running program is unknown: " + error.message());
    return path.string();
}

}  // namespace quorvel::linux_desktop
