// The people, channel identity, belief, pattern and link operations of the
// SQLite store.
#include <limits>

#include "core/model/people_json.h"
#include "core/storage/sqlite_store_impl.h"
#include "core/util/try.h"

namespace nerivo {

using sqlite::Connection;
using sqlite::ConnectionLease;
using sqlite::in_transaction;
using sqlite::Statement;

namespace {

// OR REPLACE makes a row that clashes with an existing one on a uniqueness constraint of links
// take its place instead of failing, so insert_link can also rewrite a link that already exists.
constexpr std::string_view kSqlInsertLink =
    "INSERT OR REPLACE INTO links (source_id, target_id, relation, strength) VALUES (?1, ?2, ?3, "
    "?4)";
// The column order is the one read_link_row expects. check_row keeps the text before " WHERE " and
// reuses it to check a single row by rowid.
constexpr std::string_view kSqlGetLinks =
    "SELECT target_id, relation, strength FROM links WHERE source_id = ?1";

// The parameters follow column order ?1..?9, matching bind_person, which kSqlUpdatePerson shares.
constexpr std::string_view kSqlInsertPerson =
    "INSERT INTO people (id, display_name, relationship, first_seen, last_seen, interaction_count, "
    "tags_json, notes_json, communication_style_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
// Only insert_person uses this. OR REPLACE lets an identity row that clashes on a uniqueness
// constraint be overwritten rather than fail the transaction.
constexpr std::string_view kSqlReplaceIdentity =
    "INSERT OR REPLACE INTO channel_identities (person_id, channel, channel_user_id, username, "
    "display_name) VALUES (?1, ?2, ?3, ?4, ?5)";
// Read by read_person_row in this column order. check_row also uses its select list, cut before "
// WHERE ".
constexpr std::string_view kSqlGetPerson =
    "SELECT id, display_name, relationship, first_seen, last_seen, interaction_count, tags_json, "
    "notes_json, communication_style_json FROM people WHERE id = ?1";
constexpr std::string_view kSqlLoadIdentities =
    "SELECT channel, channel_user_id, username, display_name FROM channel_identities WHERE "
    "person_id = ?1";
constexpr std::string_view kSqlFindPersonByChannel =
    "SELECT p.id, p.display_name, p.relationship, p.first_seen, p.last_seen, p.interaction_count, "
    "p.tags_json, p.notes_json, p.communication_style_json\n"
    "                 FROM people p\n"
    "                 INNER JOIN channel_identities ci ON ci.person_id = p.id\n"
    "                 WHERE ci.channel = ?1 AND ci.channel_user_id = ?2";
// The same numbering as the insert, with the id as ?1 in the WHERE clause, so bind_person binds
// both statements.
constexpr std::string_view kSqlUpdatePerson =
    "UPDATE people SET display_name=?2, relationship=?3, first_seen=?4, last_seen=?5, "
    "interaction_count=?6, tags_json=?7, notes_json=?8, communication_style_json=?9 WHERE id=?1";
// MIN caps the count at the largest unsigned 32-bit value, so count_at never rejects it on
// reading. A count of 4294967295 stays at 4294967295 instead of reaching 4294967296.
constexpr std::string_view kSqlRecordInteraction =
    "UPDATE people SET interaction_count = MIN(interaction_count + 1, 4294967295), "
    "last_seen = ?2 WHERE id = ?1";
// update_person removes every identity of the person first and then inserts the current list with
// kSqlInsertIdentity, so identities dropped from the Person disappear.
constexpr std::string_view kSqlDeleteIdentities =
    "DELETE FROM channel_identities WHERE person_id = ?1";
constexpr std::string_view kSqlInsertIdentity =
    "INSERT INTO channel_identities (person_id, channel, channel_user_id, username, display_name) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kSqlDeletePerson = "DELETE FROM people WHERE id = ?1";
// Most recent last_seen first. The id breaks ties so the order is stable between calls.
constexpr std::string_view kSqlListPeople =
    "SELECT id, display_name, relationship, first_seen, last_seen, interaction_count, tags_json, "
    "notes_json, communication_style_json FROM people ORDER BY last_seen DESC, id";

constexpr std::string_view kSqlInsertBelief =
    "INSERT INTO beliefs (id, key, probability, observations_json, last_updated) VALUES (?1, ?2, "
    "?3, ?4, ?5)";
// Also the source of check_row's select list for the beliefs table.
constexpr std::string_view kSqlGetBeliefByKey =
    "SELECT id, key, probability, observations_json, last_updated FROM beliefs WHERE key = ?1";
// Numbered like the insert, column by column, so that one binding serves
// both (write_belief); the key (?2) never changes.
constexpr std::string_view kSqlUpdateBelief =
    "UPDATE beliefs SET probability=?3, observations_json=?4, last_updated=?5 WHERE id=?1";
// The highest probability comes first, and the key orders beliefs of equal probability.
constexpr std::string_view kSqlBeliefsAbove =
    "SELECT id, key, probability, observations_json, last_updated FROM beliefs WHERE probability "
    ">= ?1 ORDER BY probability DESC, key";
// Keeps both ends and orders them by distance from 0.5. With threshold 0.8 and ?2 at about 0.2,
// probabilities of 0.9 and 0.1 are both about 0.4 away, and the key then decides their order.
constexpr std::string_view kSqlPolarizedBeliefs =
    "SELECT id, key, probability, observations_json, last_updated FROM beliefs WHERE probability "
    ">= ?1 OR probability <= ?2 ORDER BY ABS(probability - 0.5) DESC, key";

// The parameters are numbered by column like kSqlUpdatePattern, so write_pattern binds either one
// the same way.
constexpr std::string_view kSqlInsertPattern =
    "INSERT INTO patterns (id, trigger, actions_json, frequency, last_seen) VALUES (?1, ?2, ?3, "
    "?4, ?5)";
constexpr std::string_view kSqlGetPatternByTrigger =
    "SELECT id, trigger, actions_json, frequency, last_seen FROM patterns WHERE trigger = ?1";
constexpr std::string_view kSqlUpdatePattern =
    "UPDATE patterns SET trigger=?2, actions_json=?3, frequency=?4, last_seen=?5 WHERE id=?1";
// frequency descending, then trigger, then id, so patterns with equal counts keep a fixed order.
constexpr std::string_view kSqlPatternsWithMinFrequency =
    "SELECT id, trigger, actions_json, frequency, last_seen FROM patterns WHERE frequency >= ?1 "
    "ORDER BY frequency DESC, trigger, id";

// ---- Column readers ----

// The column as text; SQLite converts numbers, NULL is empty.
std::string_view text_at(sqlite3_stmt* stmt, int col) {
  // sqlite3_column_text must come before sqlite3_column_bytes so that the byte count matches the
  // converted text.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  if (p == nullptr) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(stmt, col))};
}

std::optional<std::string> optional_text_at(sqlite3_stmt* stmt, int col) {
  // Unlike text_at, this keeps a NULL column apart from an empty string, which is how the optional
  // username and display name of an identity survive a round trip.
  if (sqlite3_column_type(stmt, col) == SQLITE_NULL) return std::nullopt;
  return std::string(text_at(stmt, col));
}

// A NULL or malformed id becomes a storage error whose message names the column kind and describes
// why parsing failed.
Result<Uuid> uuid_at(sqlite3_stmt* stmt, int col, std::string_view what) {
  std::string_view text = text_at(stmt, col);
  if (auto id = Uuid::parse(text)) return *id;
  return storage_error("invalid " + std::string(what) + ": " + Uuid::describe_parse_error(text));
}

// A probability or strength: stored as a double, read back as the 32-bit
// value; an integer is accepted too.
Result<float> float_at(sqlite3_stmt* stmt, int col, std::string_view what) {
  // Text, blob and NULL values are rejected, not converted. A stored double is narrowed to float
  // and can lose precision.
  int type = sqlite3_column_type(stmt, col);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER)
    return storage_error("invalid " + std::string(what) + ": expected a number");
  return static_cast<float>(sqlite3_column_double(stmt, col));
}

// Only an INTEGER column is accepted. A REAL holding a whole number is rejected too.
Result<uint32_t> count_at(sqlite3_stmt* stmt, int col, std::string_view what) {
  if (sqlite3_column_type(stmt, col) != SQLITE_INTEGER)
    return storage_error("invalid " + std::string(what) + ": expected an integer");
  int64_t n = sqlite3_column_int64(stmt, col);
  // The accepted range is 0..4294967295. Anything outside it is an error rather than a wrapped
  // value.
  if (n < 0 || n > int64_t{std::numeric_limits<uint32_t>::max()})
    return storage_error("invalid " + std::string(what) + ": " + std::to_string(n) +
                         " is out of range for an unsigned 32-bit integer");
  return static_cast<uint32_t>(n);
}

// ---- Rows ----

// id, display_name, relationship, first_seen, last_seen, interaction_count,
// tags_json, notes_json, communication_style_json. No identities.
Result<Person> read_person_row(sqlite3_stmt* stmt) {
  Person p;
  // A bad id fails the whole row. The text columns after it read as empty when NULL.
  NERIVO_ASSIGN_OR_RETURN(p.id, uuid_at(stmt, 0, "person id"));
  p.display_name = text_at(stmt, 1);
  p.relationship_to_user = text_at(stmt, 2);
  // parse_column_timestamp returns a value directly, so a timestamp column adds no failure path
  // here.
  p.first_seen = parse_column_timestamp(text_at(stmt, 3));
  p.last_seen = parse_column_timestamp(text_at(stmt, 4));
  // interaction_count is the only column besides the id that can fail the read.
  NERIVO_ASSIGN_OR_RETURN(p.interaction_count, count_at(stmt, 5, "interaction_count"));
  p.tags = decode_string_list_json(text_at(stmt, 6));
  p.notes = decode_string_list_json(text_at(stmt, 7));
  // The communication style is decoded as a string map, unlike the two list columns before it.
  p.communication_style = decode_string_map_json(text_at(stmt, 8));
  return p;
}

// id, key, probability, observations_json, last_updated.
Result<BeliefRecord> read_belief_row(sqlite3_stmt* stmt) {
  BeliefRecord b;
  NERIVO_ASSIGN_OR_RETURN(b.id, uuid_at(stmt, 0, "belief id"));
  b.key = text_at(stmt, 1);
  // The probability must be numeric. A text value fails the belief row.
  NERIVO_ASSIGN_OR_RETURN(b.probability, float_at(stmt, 2, "probability"));
  b.observations = decode_observations_json(text_at(stmt, 3));
  b.last_updated = parse_column_timestamp(text_at(stmt, 4));
  return b;
}

// id, trigger, actions_json, frequency, last_seen.
Result<PatternRecord> read_pattern_row(sqlite3_stmt* stmt) {
  PatternRecord p;
  NERIVO_ASSIGN_OR_RETURN(p.id, uuid_at(stmt, 0, "pattern id"));
  p.trigger = text_at(stmt, 1);
  p.actions = decode_string_list_json(text_at(stmt, 2));
  // frequency goes through the same unsigned 32-bit range check as interaction_count.
  NERIVO_ASSIGN_OR_RETURN(p.frequency, count_at(stmt, 3, "frequency"));
  p.last_seen = parse_column_timestamp(text_at(stmt, 4));
  return p;
}

// target_id, relation, strength.
Result<MemLink> read_link_row(sqlite3_stmt* stmt) {
  // Columns are read out of order: the id at 0 and the strength at 2 are checked first, then the
  // relation text at 1 is parsed.
  NERIVO_ASSIGN_OR_RETURN(auto target, uuid_at(stmt, 0, "link target id"));
  NERIVO_ASSIGN_OR_RETURN(auto strength, float_at(stmt, 2, "link strength"));
  return MemLink{target, parse_link_relation_column_text(text_at(stmt, 1)), strength};
}

// Steps a statement to its end, decoding every row; the first bad row fails all.
template <class T>
Result<std::vector<T>> read_rows(Statement& stmt, Result<T> (*read)(sqlite3_stmt*)) {
  // Rows already decoded are dropped when a later row fails, so callers get either every row or an
  // error.
  std::vector<T> out;
  for (;;) {
    NERIVO_ASSIGN_OR_RETURN(auto more, stmt.step());
    if (!more) return out;
    NERIVO_ASSIGN_OR_RETURN(auto row, read(stmt.get()));
    out.push_back(std::move(row));
  }
}

// Steps once only. On a row, the statement is left positioned there and the caller resets it. An
// empty result is an empty optional, not an error.
template <class T>
Result<std::optional<T>> read_first_row(Statement& stmt, Result<T> (*read)(sqlite3_stmt*)) {
  NERIVO_ASSIGN_OR_RETURN(auto row, stmt.step());
  if (!row) return std::optional<T>();
  NERIVO_ASSIGN_OR_RETURN(auto value, read(stmt.get()));
  return std::optional<T>(std::move(value));
}

// Fills person.identities from channel_identities, on the connection the
// caller holds.
Status load_identities(Connection& conn, Person& person) {
  // Identities are read on the caller's connection, so they come from the same lease as the person
  // row.
  const std::string id_text = person.id.to_string();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, conn.cached(kSqlLoadIdentities));
  stmt.bind_text(1, id_text);
  // Cleared first so the list holds exactly the stored identities, even when the Person already
  // had some.
  person.identities.clear();
  for (;;) {
    NERIVO_ASSIGN_OR_RETURN(auto more, stmt.step());
    if (!more) return {};
    sqlite3_stmt* s = stmt.get();
    person.identities.push_back(ChannelIdentity{std::string(text_at(s, 0)),
                                                std::string(text_at(s, 1)), optional_text_at(s, 2),
                                                optional_text_at(s, 3)});
  }
}

Result<std::optional<Person>> read_optional_person(Connection& conn, Statement& stmt) {
  // An error, or no matching person, is returned unchanged without touching identities.
  auto person = read_first_row(stmt, &read_person_row);
  if (!person || !*person) return person;
  stmt.reset();  // the first row is all we want; release the read before the next query
  NERIVO_RETURN_IF_ERROR(load_identities(conn, **person));
  return person;
}

// ---- Writes ----

struct EncodedPerson {
  // Text forms of the fields that bind_person needs, built once before the writer is leased.
  std::string id, first_seen, last_seen, tags, notes, style;
  explicit EncodedPerson(const Person& p)
      : id(p.id.to_string()),
        first_seen(format_column_timestamp(p.first_seen)),
        last_seen(format_column_timestamp(p.last_seen)),
        tags(encode_string_list_json(p.tags)),
        notes(encode_string_list_json(p.notes)),
        style(encode_string_map_json(p.communication_style)) {}
};

// The nine people columns as ?1..?9 in column order (the insert's and the
// update's numbering agree).
void bind_person(Statement& stmt, const Person& p, const EncodedPerson& e) {
  stmt.bind_text(1, e.id);
  stmt.bind_text(2, p.display_name);
  stmt.bind_text(3, p.relationship_to_user);
  stmt.bind_text(4, e.first_seen);
  stmt.bind_text(5, e.last_seen);
  // The count is bound as a 64-bit integer. Every uint32 value fits, so count_at can read it back.
  stmt.bind_int64(6, p.interaction_count);
  stmt.bind_text(7, e.tags);
  stmt.bind_text(8, e.notes);
  stmt.bind_text(9, e.style);
}

// Runs `sql` once per identity of the person.
Status write_identities(Connection& conn, std::string_view sql, const Person& p,
                        const std::string& id_text) {
  // With no identities, no statement is prepared at all.
  if (p.identities.empty()) return {};
  NERIVO_ASSIGN_OR_RETURN(auto stmt, conn.cached(sql));
  for (const ChannelIdentity& identity : p.identities) {
    // Reset before rebinding so the cached statement can run again for the next identity.
    stmt.reset();
    stmt.bind_text(1, id_text);
    stmt.bind_text(2, identity.channel);
    stmt.bind_text(3, identity.channel_user_id);
    stmt.bind_optional_text(4, identity.username);
    stmt.bind_optional_text(5, identity.display_name);
    NERIVO_RETURN_IF_ERROR(stmt.run());
  }
  return {};
}

// Binds through the callback and runs the statement once. The statement is not reset here.
Status run_cached(Connection& conn, std::string_view sql, const std::function<void(Statement&)>& bind) {
  NERIVO_ASSIGN_OR_RETURN(auto stmt, conn.cached(sql));
  bind(stmt);
  return stmt.run();
}

// The lease is taken by value and released when the query returns. ?2 is bound only when p2 is
// given, as it is for polarized_beliefs.
Result<std::vector<BeliefRecord>> belief_query(ConnectionLease reader, std::string_view sql,
                                               double p1, std::optional<double> p2) {
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(sql));
  stmt.bind_double(1, p1);
  if (p2) stmt.bind_double(2, *p2);
  return read_rows(stmt, &read_belief_row);
}

// Runs the select list of `query` (the text before its WHERE) on one rowid
// and decodes the row with `read`.
template <class T>
Status check_row(Connection& conn, std::string_view query, int64_t rowid,
                 Result<T> (*read)(sqlite3_stmt*)) {
  // For kSqlGetLinks this yields "SELECT target_id, relation, strength FROM links WHERE rowid =
  // ?1". Each table gets its own cached text.
  const std::string sql = std::string(query.substr(0, query.find(" WHERE "))) + " WHERE rowid = ?1";
  NERIVO_ASSIGN_OR_RETURN(auto stmt, conn.cached(sql));
  stmt.bind_int64(1, rowid);
  // Only a decoding error counts. A rowid with no row passes.
  NERIVO_RETURN_IF_ERROR(read_first_row(stmt, read));
  return {};
}

// Runs the insert or the update `sql` of one belief row; both number their
// parameters by column (?1 id, ?2 key, ?3 probability, ?4 observations,
// ?5 last update).
Status write_belief(Connection& conn, std::string_view sql, const BeliefRecord& belief) {
  // The three encoded strings are built before the callback binds them.
  const std::string id = belief.id.to_string();
  const std::string observations = encode_observations_json(belief.observations);
  const std::string updated = format_column_timestamp(belief.last_updated);
  return run_cached(conn, sql, [&](Statement& s) {
    s.bind_text(1, id);
    s.bind_text(2, belief.key);
    // The float probability is widened to double for binding, and float_at narrows it again on
    // reading.
    s.bind_double(3, belief.probability);
    s.bind_text(4, observations);
    s.bind_text(5, updated);
  });
}

// The same for a pattern row (?1 id, ?2 trigger, ?3 actions, ?4 frequency,
// ?5 last seen).
Status write_pattern(Connection& conn, std::string_view sql, const PatternRecord& pattern) {
  const std::string id = pattern.id.to_string();
  const std::string actions = encode_string_list_json(pattern.actions);
  const std::string last_seen = format_column_timestamp(pattern.last_seen);
  return run_cached(conn, sql, [&](Statement& s) {
    s.bind_text(1, id);
    s.bind_text(2, pattern.trigger);
    s.bind_text(3, actions);
    // The uint32 frequency is bound as a 64-bit integer.
    s.bind_int64(4, pattern.frequency);
    s.bind_text(5, last_seen);
  });
}

}  // namespace

// Decodes one row of the named table with the same reader the store uses. Any other table name,
// channel_identities included, passes unchecked.
Status sqlite::check_people_table_row(Connection& conn, std::string_view table, int64_t rowid) {
  if (table == "links") return check_row(conn, kSqlGetLinks, rowid, &read_link_row);
  if (table == "people") return check_row(conn, kSqlGetPerson, rowid, &read_person_row);
  // Beliefs and patterns reuse their lookup queries only for the select list. Key and trigger play
  // no part in the rowid check.
  if (table == "beliefs") return check_row(conn, kSqlGetBeliefByKey, rowid, &read_belief_row);
  if (table == "patterns") return check_row(conn, kSqlGetPatternByTrigger, rowid, &read_pattern_row);
  // channel_identities: every value reads as it is (the person it names is
  // a foreign key the insert already checked).
  return {};
}

// ---- Links ----

Status SqliteStore::insert_link(const Uuid& source_id, const MemLink& link) {
  // A single statement on the writer, with no in_transaction wrapper.
  const std::string source = source_id.to_string();
  const std::string target = link.target_id.to_string();
  ConnectionLease writer = acquire_writer();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, writer->cached(kSqlInsertLink));
  stmt.bind_text(1, source);
  stmt.bind_text(2, target);
  stmt.bind_text(3, link_relation_column_text(link.relation));
  stmt.bind_double(4, link.strength);
  return stmt.run();
}

Result<std::vector<MemLink>> SqliteStore::get_links(const Uuid& source_id) {
  const std::string source = source_id.to_string();
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(kSqlGetLinks));
  stmt.bind_text(1, source);
  // A bad strength or target id in any link fails the whole list.
  return read_rows(stmt, &read_link_row);
}

// ---- People ----

Status SqliteStore::insert_person(const Person& person) {
  // Encoded before leasing the writer, so JSON encoding does no work while the connection is held.
  const EncodedPerson e(person);
  ConnectionLease writer = acquire_writer();
  Connection& conn = *writer;
  // The person row and its identities are written inside one in_transaction call, and the first
  // failure is returned from it.
  Status st = in_transaction(conn, [&]() -> Status {
    if (auto st = run_cached(conn, kSqlInsertPerson,
                            [&](Statement& s) { bind_person(s, person, e); });
        !st)
      return st;
    // Identity rows carry the person's id in text form, the same text bound as ?1 of the person
    // insert.
    return write_identities(conn, kSqlReplaceIdentity, person, e.id);
  });
  return st;
}

Result<std::optional<Person>> SqliteStore::get_person(const Uuid& id) {
  const std::string id_text = id.to_string();
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(kSqlGetPerson));
  stmt.bind_text(1, id_text);
  // The identities are loaded with the same reader after the person row is read.
  return read_optional_person(*reader, stmt);
}

Result<std::optional<Person>> SqliteStore::find_person_by_channel(
    std::string_view channel, std::string_view channel_user_id) {
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(kSqlFindPersonByChannel));
  stmt.bind_text(1, channel);
  stmt.bind_text(2, channel_user_id);
  // Only the first matching person is returned. Its whole identity list is then loaded, not just
  // the identity that matched.
  return read_optional_person(*reader, stmt);
}

Status SqliteStore::update_person(const Person& person) {
  const EncodedPerson e(person);
  ConnectionLease writer = acquire_writer();
  Connection& conn = *writer;
  // Updating the row, deleting identities and reinserting them all go through one in_transaction
  // call.
  Status st = in_transaction(conn, [&]() -> Status {
    if (auto st = run_cached(conn, kSqlUpdatePerson,
                            [&](Statement& s) { bind_person(s, person, e); });
        !st)
      return st;
    // Every identity of the person is deleted before the current list is reinserted, so the stored
    // list ends up equal to person.identities.
    if (auto st = run_cached(conn, kSqlDeleteIdentities,
                            [&](Statement& s) { s.bind_text(1, e.id); });
        !st)
      return st;
    return write_identities(conn, kSqlInsertIdentity, person, e.id);
  });
  return st;
}

Status SqliteStore::record_interaction(const Uuid& person_id, Timestamp when) {
  const std::string id_text = person_id.to_string();
  const std::string seen = format_column_timestamp(when);
  ConnectionLease writer = acquire_writer();
  // An unknown id matches no row: nothing changes and the call still succeeds.
  return run_cached(*writer, kSqlRecordInteraction, [&](Statement& s) {
    s.bind_text(1, id_text);
    s.bind_text(2, seen);
  });
}

Status SqliteStore::delete_person(const Uuid& id) {
  const std::string id_text = id.to_string();
  ConnectionLease writer = acquire_writer();
  // Deletes the people row only. An id with no row is not an error.
  return run_cached(*writer, kSqlDeletePerson, [&](Statement& s) { s.bind_text(1, id_text); });
}

Result<std::vector<Person>> SqliteStore::list_people() {
  ConnectionLease reader = acquire_reader();
  std::vector<Person> people;
  {
    NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(kSqlListPeople));
    NERIVO_ASSIGN_OR_RETURN(auto rows, read_rows(stmt, &read_person_row));
    people = std::move(rows);
  }
  // One identity query per person, and the first failure fails the whole list.
  for (Person& p : people)
    NERIVO_RETURN_IF_ERROR(load_identities(*reader, p));
  return people;
}

// ---- Beliefs ----

Status SqliteStore::insert_belief(const BeliefRecord& belief) {
  // The writer lease is a temporary that lives until write_belief returns.
  return write_belief(*acquire_writer(), kSqlInsertBelief, belief);
}

Result<std::optional<BeliefRecord>> SqliteStore::get_belief_by_key(std::string_view key) {
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(kSqlGetBeliefByKey));
  stmt.bind_text(1, key);
  // Keys are matched exactly. No match gives an empty optional.
  return read_first_row(stmt, &read_belief_row);
}

Status SqliteStore::update_belief(const BeliefRecord& belief) {
  // The update statement has no ?2, so the stored key stays as it is.
  return write_belief(*acquire_writer(), kSqlUpdateBelief, belief);
}

Result<std::vector<BeliefRecord>> SqliteStore::beliefs_above(float threshold) {
  return belief_query(acquire_reader(), kSqlBeliefsAbove, threshold, std::nullopt);
}

// With threshold 0.8, beliefs at or above 0.8 and at or below about 0.2 are returned.
Result<std::vector<BeliefRecord>> SqliteStore::polarized_beliefs(float threshold) {
  const float low = 1.0f - threshold;  // in 32 bits, then widened like the threshold
  return belief_query(acquire_reader(), kSqlPolarizedBeliefs, threshold, low);
}

// ---- Patterns ----

Status SqliteStore::insert_pattern(const PatternRecord& pattern) {
  return write_pattern(*acquire_writer(), kSqlInsertPattern, pattern);
}

Result<std::optional<PatternRecord>> SqliteStore::get_pattern_by_trigger(
    std::string_view trigger) {
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(kSqlGetPatternByTrigger));
  stmt.bind_text(1, trigger);
  // Triggers are matched exactly. No match gives an empty optional.
  return read_first_row(stmt, &read_pattern_row);
}

Status SqliteStore::update_pattern(const PatternRecord& pattern) {
  // Unlike the belief update, this one rewrites the trigger as well (?2).
  return write_pattern(*acquire_writer(), kSqlUpdatePattern, pattern);
}

Result<std::vector<PatternRecord>> SqliteStore::patterns_with_min_frequency(uint32_t minimum) {
  ConnectionLease reader = acquire_reader();
  NERIVO_ASSIGN_OR_RETURN(auto stmt, reader->cached(kSqlPatternsWithMinFrequency));
  // A minimum of 0 returns every pattern, since count_at never accepts a negative frequency.
  stmt.bind_int64(1, minimum);
  return read_rows(stmt, &read_pattern_row);
}

}  // namespace nerivo
