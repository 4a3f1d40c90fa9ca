// quorvel-sync-gateway --config FILE: the sync service's HTTPS gateway. SIGINT or SIGTERM stops it.
#include <curl/curl.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "bearer.hpp"
#include "crypto.hpp"
#include "gateway.hpp"

namespace {

using namespace quorvel::sync;

// Returns 2, the status for a start that failed, so main can return the call itself; a failure
// while serving gives 1.
int refuse_start(const std::string& why) {
    std::fprintf(stderr, "quorvel-sync-gateway: %s\n", why.c_str());
    return 2;
}

// A secret kept in a file, without its line end.
std::expected<std::string, std::string> read_secret(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::unexpected("cannot read " + path.string());
    std::ostringstream text;
    text << file.rdbuf();
    // Only CR and LF at the end are dropped: "abc \r\n" becomes "abc " with its space, and a file
    // of line ends alone gives an empty secret.
    std::string secret = text.str();
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
    return secret;
}

// The port, for the one who started the gateway with listen_port = 0: written whole, then renamed.
bool write_ready_file(const std::filesystem::path& path, int port) {
    // The temporary file lies beside the final one, so the rename stays within one file system and
    // a reader sees the whole file or none.
    auto temporary = path;
    temporary += ".tmp";
    {
        std::ofstream file(temporary, std::ios::trunc);
        file << port << "\n";
        // Flushed and checked before the rename, so a full disk cannot put a cut file in place.
        if (!file.flush()) return false;
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    return !error;
}

}  // namespace

// Configuration and secrets are read first, then signals are set up, then the database, mailer and
// gateway are built. That order matters for the threads and for what is destroyed first.
int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--config") != 0) {
        std::fprintf(stderr, "usage: quorvel-sync-gateway --config FILE\n");
        return 2;
    }
    auto config = load_config(argv[2]);
    if (!config) return refuse_start(config.error());

    auto signing_key = load_signing_key(config->jwt_key_file);
    if (!signing_key) return refuse_start(signing_key.error());
    std::string admin_token;
    if (config->test_hooks) {
        auto token = read_secret(*config->admin_token_file);
        if (!token) return refuse_start(token.error());
        // Counted without the line end: 31 characters and a newline are refused.
        if (token->size() < 32) return refuse_start("the admin token must have at least 32 characters");
        admin_token = std::move(*token);
    }

    // Signals go to the one thread that waits for them; every other thread starts with them blocked.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Must come before any thread is started, as threads inherit the mask; sigwait also needs the
    // signals blocked.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A write to a connection the peer has closed then returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);

    int status = 0;
    {
        // This block ends before curl_global_cleanup, so the mailer is gone by then. Within it,
        // later objects go first: the gateway before its context, the mailer before the database.
        auto database = Database::open(config->database, config->database_connections);
        if (!database) return refuse_start(database.error());
        std::unique_ptr<Mailer> mailer;
        if (config->mail == MailMode::sink) {
            mailer = sink_mailer(**database);
        } else {
            // The password stays empty unless a password file is configured.
            SmtpSettings smtp{config->smtp_url, config->smtp_user, "", config->smtp_starttls,
                              config->mail_from};
            if (config->smtp_password_file) {
                auto password = read_secret(*config->smtp_password_file);
                if (!password) return refuse_start(password.error());
                smtp.password = std::move(*password);
            }
            mailer = smtp_mailer(std::move(smtp));
        }

        GatewayContext context{*config, **database, *mailer, std::move(*signing_key), std::move(admin_token),
                               {}};
        Gateway gateway(context);
        auto port = gateway.bind();
        if (!port) return refuse_start(port.error());
        // Written after bind, because a port chosen by the system is not known earlier.
        if (config->ready_file && !write_ready_file(*config->ready_file, *port)) {
            return refuse_start("cannot write " + config->ready_file->string());
        }
        std::fprintf(stderr, "quorvel-sync-gateway: listening on https://%s:%d\n",
                     config->listen_host.c_str(), *port);

        // Started after the last early return: leaving the block with an unjoined thread would
        // terminate the process.
        std::thread signals([&] {
            int signal_number = 0;
            sigwait(&stop_signals, &signal_number);
            gateway.stop();
        });
        if (!gateway.serve()) status = 1;
        // The server can also end on its own; the waiting thread is released with a signal of
        // its own.
        pthread_kill(signals.native_handle(), SIGTERM);
        // The thread uses the gateway and may still be inside stop(), so it must end before the
        // gateway is destroyed. If a real signal woke it earlier, the extra SIGTERM stays blocked
        // and has no effect.
        signals.join();
        // Wiped only now, since requests needed the key while serve() ran.
        wipe(context.signing_key);
        wipe(context.admin_token);
    }
    curl_global_cleanup();
    return status;
}
