#include "database/connection.h"

#include <libpq-fe.h>

#include <charconv>
#include <chrono>
#include <utility>

#include "platform/env.h"
#include "platform/net.h"

#include "database/nul_byte.h"
#include "database/postgres_service.h"
#include "platform/text.h"

namespace orvessa {
namespace {

constexpr unsigned OID_BOOL = 16;
constexpr unsigned OID_NAME = 19;
constexpr unsigned OID_INT8 = 20;
constexpr unsigned OID_TEXT = 25;
constexpr unsigned OID_BPCHAR = 1042;
constexpr unsigned OID_VARCHAR = 1043;

constexpr const char* CLOSED_TEXT = "the database connection is closed";

struct ResultClear {
    void operator()(PGresult* result) const { PQclear(result); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultClear>;

// Several lines of a client message joined into one, each trimmed, blank ones dropped.
std::string one_line(std::string_view message) {
    std::string out;
    while (!message.empty()) {
        std::size_t end = message.find('\n');
        std::string_view line = trim_ascii(message.substr(0, end));
        if (!line.empty()) {
            if (!out.empty()) out += ' ';
            out.append(line);
        }
        if (end == std::string_view::npos) break;
        message.remove_prefix(end + 1);
    }
    return out;
}

// A failed connection has no result to read fields from: libpq only offers its composed message, in which a
// server's ErrorResponse appears as "<SEVERITY>:  <primary message>" on its own line or after "failed: ".
// The server runs with lc_messages C, so the severity words are English.
std::string connection_error_text(std::string_view message) {
    static constexpr std::string_view MARKERS[] = {"FATAL:  ", "ERROR:  ", "PANIC:  "};
    for (std::string_view marker : MARKERS) {
        std::size_t at = message.find(marker);
        if (at == std::string_view::npos) continue;
        std::string_view rest = message.substr(at + marker.size());
        std::string_view primary = trim_ascii(rest.substr(0, rest.find('\n')));
        if (!primary.empty()) return std::string(primary);
    }
    return one_line(message);
}

bool succeeded(const PGresult* result) {
    if (result == nullptr) return false;
    switch (PQresultStatus(result)) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_EMPTY_QUERY:
            return true;
        default:
            return false;
    }
}

std::vector<DbRow> rows_of(const PGresult* result) {
    std::vector<DbRow> rows;
    int count = PQntuples(result);
    int columns = PQnfields(result);
    rows.reserve(static_cast<std::size_t>(count));
    for (int r = 0; r < count; ++r) {
        std::vector<DbRow::Cell> cells;
        cells.reserve(static_cast<std::size_t>(columns));
        for (int c = 0; c < columns; ++c) {
            DbRow::Cell cell;
            cell.type = PQftype(result, c);
            if (!PQgetisnull(result, r, c))
                cell.value.emplace(PQgetvalue(result, r, c), static_cast<std::size_t>(PQgetlength(result, r, c)));
            cells.push_back(std::move(cell));
        }
        rows.emplace_back(std::move(cells));
    }
    return rows;
}

// libpq takes C strings: text holding a NUL byte would reach the server cut short at the NUL, and a script
// would be half run while its caller believed it whole.
constexpr const char* NUL_IN_SQL_TEXT = "The SQL text holds a NUL byte, so it was not sent to the server.";
constexpr const char* NUL_IN_PARAMETER_TEXT = "A query parameter holds a NUL byte, so it was not sent to the server.";

// Runs one statement with text parameters; the result on success, error_text otherwise.
Expected<ResultPtr> exec_params(PGconn* conn, const std::string& sql, const DbParams& params) {
    if (conn == nullptr) return fail(CLOSED_TEXT);
    if (holds_nul(sql)) return fail(NUL_IN_SQL_TEXT);
    for (const std::string& p : params)
        if (holds_nul(p)) return fail(NUL_IN_PARAMETER_TEXT);
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const std::string& p : params) values.push_back(p.c_str());
    ResultPtr result(PQexecParams(conn, sql.c_str(), static_cast<int>(params.size()), nullptr,
                                  values.empty() ? nullptr : values.data(), nullptr, nullptr, 0));
    if (!succeeded(result.get())) return fail(error_text(conn, result.get()));
    return result;
}

Status exec_script(PGconn* conn, const std::string& sql) {
    if (conn == nullptr) return fail(CLOSED_TEXT);
    if (holds_nul(sql)) return fail(NUL_IN_SQL_TEXT);
    // With several statements libpq hands back the last result, or the first error (the server stops there).
    ResultPtr result(PQexec(conn, sql.c_str()));
    if (!succeeded(result.get())) return fail(error_text(conn, result.get()));
    return {};
}

Expected<std::uint64_t> affected_rows(const PGresult* result) {
    std::string_view text = PQcmdTuples(const_cast<PGresult*>(result));
    std::uint64_t n = 0;
    if (!text.empty()) std::from_chars(text.data(), text.data() + text.size(), n);
    return n;
}

void ignore_notice(void*, const char*) {}

}  // namespace

// ---- DbRow ----

Expected<std::string_view> DbRow::cell(std::size_t column, std::initializer_list<unsigned> types,
                                       const char* type_name) const {
    std::string where = "column " + std::to_string(column) + " of the result";
    if (column >= cells_.size()) return fail(where + " does not exist");
    const Cell& c = cells_[column];
    bool type_ok = false;
    for (unsigned t : types) type_ok = type_ok || c.type == t;
    if (!type_ok) return fail(where + " is not of type " + type_name);
    if (!c.value) return fail(where + " is NULL");
    return std::string_view(*c.value);
}

Expected<std::int64_t> DbRow::int64_at(std::size_t column) const {
    auto text = cell(column, {OID_INT8}, "int8");
    if (!text) return fail(text.error());
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size())
        return fail("column " + std::to_string(column) + " of the result is not a number");
    return value;
}

Expected<bool> DbRow::bool_at(std::size_t column) const {
    auto text = cell(column, {OID_BOOL}, "bool");
    if (!text) return fail(text.error());
    return *text == "t";
}

Expected<std::string> DbRow::text_at(std::size_t column) const {
    auto text = cell(column, {OID_TEXT, OID_VARCHAR, OID_NAME, OID_BPCHAR}, "text");
    if (!text) return fail(text.error());
    return std::string(*text);
}

// ---- DbConnection ----

void DbConnection::Finish::operator()(pg_conn* conn) const { PQfinish(conn); }

Status DbConnection::run_script(const std::string& sql) { return exec_script(conn_.get(), sql); }

Expected<std::vector<DbRow>> DbConnection::query_rows(const std::string& sql, const DbParams& params) {
    auto result = exec_params(conn_.get(), sql, params);
    if (!result) return fail(result.error());
    return rows_of(result->get());
}

Expected<DbRow> DbConnection::query_single_row(const std::string& sql, const DbParams& params) {
    auto rows = query_rows(sql, params);
    if (!rows) return fail(rows.error());
    if (rows->size() != 1)
        return fail("the query returned " + std::to_string(rows->size()) + " rows where exactly one was expected");
    return std::move(rows->front());
}

Expected<std::optional<DbRow>> DbConnection::query_optional_row(const std::string& sql, const DbParams& params) {
    auto rows = query_rows(sql, params);
    if (!rows) return fail(rows.error());
    if (rows->size() > 1)
        return fail("the query returned " + std::to_string(rows->size()) + " rows where at most one was expected");
    if (rows->empty()) return std::optional<DbRow>();
    return std::optional<DbRow>(std::move(rows->front()));
}

Expected<std::uint64_t> DbConnection::execute(const std::string& sql, const DbParams& params) {
    auto result = exec_params(conn_.get(), sql, params);
    if (!result) return fail(result.error());
    return affected_rows(result->get());
}

Expected<DbTransaction> DbConnection::begin() {
    if (auto status = run_script("BEGIN"); !status) return fail(status.error());
    return DbTransaction(this);
}

void DbConnection::close() { conn_.reset(); }

// ---- DbTransaction ----

DbTransaction::DbTransaction(DbTransaction&& other) noexcept : connection_(other.connection_) {
    other.connection_ = nullptr;
}

DbTransaction::~DbTransaction() {
    if (connection_ != nullptr) (void)rollback();
}

Status DbTransaction::run_script(const std::string& sql) {
    if (connection_ == nullptr) return fail("the transaction is already over");
    return connection_->run_script(sql);
}

Expected<std::uint64_t> DbTransaction::execute(const std::string& sql, const DbParams& params) {
    if (connection_ == nullptr) return fail("the transaction is already over");
    return connection_->execute(sql, params);
}

Status DbTransaction::commit() {
    if (connection_ == nullptr) return fail("the transaction is already over");
    DbConnection* connection = std::exchange(connection_, nullptr);
    return connection->run_script("COMMIT");
}

Status DbTransaction::rollback() {
    if (connection_ == nullptr) return fail("the transaction is already over");
    DbConnection* connection = std::exchange(connection_, nullptr);
    return connection->run_script("ROLLBACK");
}

// ---- connecting ----

namespace {

struct ConninfoFree {
    void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};

// What libpq itself knows of its settings: those it would read from an environment variable, with their
// built-in defaults, and whether it can insist on SCRAM (require_auth arrived with libpq 16).
struct ClientSettings {
    std::vector<std::pair<std::string, std::string>> pinned;  // environment-backed settings at their defaults
    bool has_require_auth = false;
    std::vector<std::string> environment_variables;
};

const ClientSettings& client_settings() {
    static const ClientSettings settings = [] {
        ClientSettings out;
        std::unique_ptr<PQconninfoOption, ConninfoFree> options(PQconndefaults());
        for (const PQconninfoOption* o = options.get(); o != nullptr && o->keyword != nullptr; ++o) {
            std::string_view keyword(o->keyword);
            if (keyword == "require_auth") out.has_require_auth = true;
            if (o->envvar == nullptr) continue;
            out.environment_variables.emplace_back(o->envvar);
            // An empty value counts as "not given" and lets libpq read the variable; those settings rely on the
            // variables being gone (forget_database_client_environment).
            if (o->compiled != nullptr && *o->compiled != '\0') out.pinned.emplace_back(o->keyword, o->compiled);
        }
        return out;
    }();
    return settings;
}

// Variables libpq reads without a connection setting of their own: the service files, and the session's date
// style, time zone and query planner, which it sends to the server at every start.
constexpr const char* UNLISTED_CLIENT_VARIABLES[] = {"PGSERVICEFILE", "PGSYSCONFDIR", "PGDATESTYLE",
                                                     "PGTZ",          "PGGEQO",       "PGLOCALEDIR"};

std::string foreign_listener_text(std::uint16_t port) {
    return "Port " + std::to_string(port) + " needed by the database is held by a program of another user on " +
           DB_HOST + ".";
}

}  // namespace

void forget_database_client_environment() {
    for (const std::string& name : client_settings().environment_variables) platform::set_env_var(name.c_str(), std::nullopt);
    for (const char* name : UNLISTED_CLIENT_VARIABLES) platform::set_env_var(name, std::nullopt);
}

struct ConnectAttempt {
    static std::expected<DbConnection, ConnectError> run(std::uint16_t port, const std::string& password,
                                                         const std::string& database);
};

std::expected<DbConnection, ConnectError> ConnectAttempt::run(std::uint16_t port, const std::string& password,
                                                              const std::string& database) {
    const std::string port_text = std::to_string(port);
    const std::string timeout_text = std::to_string(DB_CONNECT_TIMEOUT_SECONDS);
    const ClientSettings& settings = client_settings();
    // Later entries win in libpq; ours come last. Every setting libpq would take from a PG* variable is given:
    // another host, a service file, SSL or GSS negotiation, session options or a target-session rule of the
    // user's environment cannot redirect, slow or change the connection.
    std::vector<std::pair<std::string, std::string>> pairs = settings.pinned;
    if (settings.has_require_auth) pairs.emplace_back("require_auth", "scram-sha-256");
    for (auto& pair : std::vector<std::pair<std::string, std::string>>{{"host", DB_HOST},
                                                                       {"hostaddr", DB_HOST},
                                                                       {"port", port_text},
                                                                       {"user", DB_USER},
                                                                       {"password", password},
                                                                       {"dbname", database},
                                                                       {"connect_timeout", timeout_text},
                                                                       {"sslmode", "disable"},
                                                                       {"gssencmode", "disable"},
                                                                       {"client_encoding", "UTF8"}})
        pairs.push_back(std::move(pair));
    std::vector<const char*> keywords, values;
    for (const auto& [keyword, value] : pairs) {
        keywords.push_back(keyword.c_str());
        values.push_back(value.c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);

    // Driven step by step rather than with PQconnectdbParams: between the TCP connection and the first byte
    // libpq sends, the owner of the accepting socket is checked. libpq 15 answers a server's request for the
    // password in clear text, so the password must never reach a listener that another account bound first.
    PGconn* raw = PQconnectStartParams(keywords.data(), values.data(), 0);
    if (raw == nullptr) return std::unexpected(ConnectError{"out of memory"});
    DbConnection connection(raw);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(DB_CONNECT_TIMEOUT_SECONDS);
    PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
    for (;;) {
        if (PQstatus(raw) == CONNECTION_BAD || polling == PGRES_POLLING_FAILED)
            return std::unexpected(ConnectError{error_text(raw, nullptr)});
        // CONNECTION_MADE: connected, nothing sent yet.
        if (PQstatus(raw) == CONNECTION_MADE) {
            switch (platform::loopback_peer_owner(PQsocket(raw))) {
                case platform::PeerOwner::this_user:
                    break;
                case platform::PeerOwner::other_user:
                    return std::unexpected(ConnectError{foreign_listener_text(port), true});
                case platform::PeerOwner::unchecked:
                    return std::unexpected(ConnectError{"The owner of the database's port " + port_text + " on " +
                                                            DB_HOST +
                                                            " could not be checked, because the system's socket "
                                                            "tables cannot be read.",
                                                        false, true});
                case platform::PeerOwner::unknown:
                    return std::unexpected(ConnectError{"the owner of the database's port " + port_text +
                                                        " on " + DB_HOST + " could not be told"});
            }
        }
        if (polling == PGRES_POLLING_OK) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 ||
            !platform::wait_for_socket(PQsocket(raw), polling == PGRES_POLLING_WRITING, left))
            return std::unexpected(ConnectError{"timeout expired"});
        polling = PQconnectPoll(raw);
    }
    // libpq would print the server's notices ("relation already exists, skipping") on standard error.
    PQsetNoticeProcessor(raw, ignore_notice, nullptr);
    return connection;
}

std::expected<DbConnection, ConnectError> open_connection(std::uint16_t port, const std::string& password,
                                                          const std::string& database) {
    return ConnectAttempt::run(port, password, database);
}

std::expected<DbConnection, ConnectError> open_connection(const PostgresService& service,
                                                          const std::string& database) {
    return open_connection(service.port(), service.password(), database);
}

Expected<DbConnection> connect(std::uint16_t port, const std::string& password, const std::string& database) {
    auto opened = open_connection(port, password, database);
    if (!opened) return fail(opened.error().text);
    return std::move(*opened);
}

Expected<DbConnection> connect(const PostgresService& service, const std::string& database) {
    return connect(service.port(), service.password(), database);
}

std::string database_url(std::uint16_t port, std::string_view password) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string encoded;
    for (char ch : password) {
        auto b = static_cast<unsigned char>(ch);
        bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                     b == '.' || b == '_' || b == '~';
        if (plain) {
            encoded += ch;
        } else {
            encoded += '%';
            encoded += HEX[b >> 4];
            encoded += HEX[b & 0x0F];
        }
    }
    return std::string("postgresql://") + DB_USER + ":" + encoded + "@" + DB_HOST + ":" + std::to_string(port) +
           "/" + APP_DATABASE;
}

std::string database_url(const PostgresService& service) { return database_url(service.port(), service.password()); }

std::string error_text(const pg_conn* conn, const pg_result* result) {
    if (result != nullptr) {
        // Only an ErrorResponse from the server carries fields; errors libpq makes itself have none.
        const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
        if (primary != nullptr && *primary != '\0') return primary;
        const char* message = PQresultErrorMessage(result);
        if (message != nullptr && *message != '\0') return one_line(message);
    }
    if (conn != nullptr) {
        const char* message = PQerrorMessage(conn);
        if (message != nullptr && *message != '\0') {
            if (PQstatus(conn) != CONNECTION_OK) return connection_error_text(message);
            return one_line(message);
        }
    }
    return "the database connection failed for an unknown reason";
}

}  // namespace orvessa
