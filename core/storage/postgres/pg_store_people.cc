// The people, channel identity, belief, pattern and link operations of the
// PostgreSQL store.
#include <algorithm>
#include <limits>
#include <unordered_map>

#include "core/model/people_json.h"
#include "core/storage/postgres/pg_store.h"
#include "core/util/time.h"
#include "core/util/try.h"

namespace nerivo::pg {
namespace {

// Column order here is the index order person_row reads (id at 0 through communication_style_json
// at 8), and imported_row_columns slices the text between "SELECT " and " FROM", so the string
// must keep that exact shape.
constexpr const char* kPersonColumns =
    "SELECT id, display_name, relationship, first_seen, last_seen, interaction_count, tags_json, "
    "notes_json, communication_style_json FROM people";
// Column order matches belief_row's indices 0 to 4; imported_row_columns slices the list out of
// this text as it does for people.
constexpr const char* kBeliefColumns = "SELECT id, key, probability, observations_json, last_updated FROM beliefs";
// Column order matches pattern_row's indices 0 to 4, and the text is sliced the same way by
// imported_row_columns.
constexpr const char* kPatternColumns = "SELECT id, trigger, actions_json, frequency, last_seen FROM patterns";

// Reads the cell as a 64-bit integer and accepts only 0 through 4294967295, so the cast below
// cannot wrap: -1 or 4294967296 becomes a storage error naming the column, not 4294967295 or 0.
Result<uint32_t> count_at(const Rows& rows, int r, int c, std::string_view what) {
  auto n = rows.int64(r, c);
  if (!n) return storage_error("invalid " + std::string(what) + ": expected an integer");
  if (*n < 0 || *n > int64_t{std::numeric_limits<uint32_t>::max()})
    return storage_error("invalid " + std::string(what) + ": " + std::to_string(*n) +
                         " is out of range for an unsigned 32-bit integer");
  return static_cast<uint32_t>(*n);
}

// The cell is read as a double and narrowed to float, so it keeps about seven significant digits;
// a cell that does not read as a number is a storage error.
Result<float> float_at(const Rows& rows, int r, int c, std::string_view what) {
  auto v = rows.float8(r, c);
  if (!v) return storage_error("invalid " + std::string(what) + ": expected a number");
  return static_cast<float>(*v);
}

// Only the id and interaction_count are checked here and can fail the row; the text, timestamp and
// JSON columns go straight to their parsers, whose results are taken as given.
Result<Person> person_row(const Rows& rows, int r) {
  Person p;
  NERIVO_ASSIGN_OR_RETURN(p.id, uuid_at(rows, r, 0, "person id"));
  p.display_name = rows.raw(r, 1);
  p.relationship_to_user = rows.raw(r, 2);
  p.first_seen = parse_column_timestamp(rows.raw(r, 3));
  p.last_seen = parse_column_timestamp(rows.raw(r, 4));
  NERIVO_ASSIGN_OR_RETURN(p.interaction_count, count_at(rows, r, 5, "interaction_count"));
  p.tags = decode_string_list_json(rows.raw(r, 6));
  p.notes = decode_string_list_json(rows.raw(r, 7));
  p.communication_style = decode_string_map_json(rows.raw(r, 8));
  return p;
}

// The id and probability can fail the row; the key, observations and timestamp are taken as their
// readers return them.
Result<BeliefRecord> belief_row(const Rows& rows, int r) {
  BeliefRecord b;
  NERIVO_ASSIGN_OR_RETURN(b.id, uuid_at(rows, r, 0, "belief id"));
  b.key = rows.raw(r, 1);
  NERIVO_ASSIGN_OR_RETURN(b.probability, float_at(rows, r, 2, "probability"));
  b.observations = decode_observations_json(rows.raw(r, 3));
  b.last_updated = parse_column_timestamp(rows.raw(r, 4));
  return b;
}

// The id and frequency are checked, and frequency gets the same 0 to 4294967295 range check as a
// person's count.
Result<PatternRecord> pattern_row(const Rows& rows, int r) {
  PatternRecord p;
  NERIVO_ASSIGN_OR_RETURN(p.id, uuid_at(rows, r, 0, "pattern id"));
  p.trigger = rows.raw(r, 1);
  p.actions = decode_string_list_json(rows.raw(r, 2));
  NERIVO_ASSIGN_OR_RETURN(p.frequency, count_at(rows, r, 3, "frequency"));
  p.last_seen = parse_column_timestamp(rows.raw(r, 4));
  return p;
}

// Reads every row in order and stops at the first row that fails, returning that error, so a
// caller gets all rows or none.
template <class T>
Result<std::vector<T>> all_rows(const Rows& rows, Result<T> (*read)(const Rows&, int)) {
  std::vector<T> out;
  for (int r = 0; r < rows.count(); ++r) {
    NERIVO_ASSIGN_OR_RETURN(auto v, read(rows, r));
    out.push_back(std::move(v));
  }
  return out;
}

// The identities in `rows` (channel, channel_user_id, username,
// display_name from column `first`), in their order, for every row
// `belongs(r)` accepts.
template <class Belongs>
std::vector<ChannelIdentity> identities_in(const Rows& rows, int first, Belongs belongs) {
  std::vector<ChannelIdentity> out;
  for (int r = 0; r < rows.count(); ++r) {
    if (!belongs(r)) continue;
    // A SQL NULL becomes an empty optional, while an empty string stays a present, empty value.
    auto optional = [&](int c) {
      return rows.is_null(r, c) ? std::optional<std::string>() : std::optional<std::string>(std::string(rows.raw(r, c)));
    };
    // The channel and channel_user_id columns are read raw with no NULL test, unlike the two
    // optional columns after them.
    out.push_back(ChannelIdentity{std::string(rows.raw(r, first)), std::string(rows.raw(r, first + 1)),
                                  optional(first + 2), optional(first + 3)});
  }
  return out;
}

// A person's row and their identities in one round trip: `person_sql` and
// `identities_sql` take the same parameters.
Result<std::optional<Person>> person_with_identities(Connection& conn, std::string_view person_sql,
                                                     std::string_view identities_sql, const Params& params) {
  // Both statements bind the same parameter object and travel in one pipeline; rows[0] answers the
  // person query and rows[1] the identities query.
  const Connection::Step steps[] = {{person_sql, &params}, {identities_sql, &params}};
  NERIVO_ASSIGN_OR_RETURN(auto rows, conn.pipeline(steps));
  // With no person row the identities result is ignored and an empty optional returns without an
  // error.
  if (rows[0].count() == 0) return std::optional<Person>();
  NERIVO_ASSIGN_OR_RETURN(auto person, person_row(rows[0], 0));
  // The identities query already limits its rows to this person, so every row is accepted, and its
  // columns start at 0 because it selects no person_id.
  person.identities = identities_in(rows[1], 0, [](int) { return true; });
  return std::optional<Person>(std::move(person));
}

// Values bind as $1 to $9 in the INSERT's column order; the timestamps go through the column
// format, and the three collections are encoded as JSON text.
Params person_params(const Person& p) {
  return std::move(Params()
                       .text(p.id.to_string())
                       .text(p.display_name)
                       .text(p.relationship_to_user)
                       .text(format_column_timestamp(p.first_seen))
                       .text(format_column_timestamp(p.last_seen))
                       .int64(p.interaction_count)
                       .text(encode_string_list_json(p.tags))
                       .text(encode_string_list_json(p.notes))
                       .text(encode_string_map_json(p.communication_style)));
}

// Each identity of the person; `replace`: an identity another person holds
// moves to this one, as a new row (SQLite's INSERT OR REPLACE on its key).
Status write_identities(Connection& conn, const Person& p, bool replace) {
  // The person's id text is built once and shared by every identity row.
  const std::string id = p.id.to_string();
  for (const ChannelIdentity& identity : p.identities) {
    // With replace, the row holding this channel and channel_user_id is deleted first, whoever
    // owns it, so the insert below cannot meet an existing row for that account and the identity
    // passes to this person.
    if (replace) {
      NERIVO_ASSIGN_OR_RETURN(auto gone, conn.run("DELETE FROM channel_identities WHERE channel = $1 AND channel_user_id = $2",
                                                  Params().text(identity.channel).text(identity.channel_user_id)));
      (void)gone;
    }
    const char* sql = "INSERT INTO channel_identities (person_id, channel, channel_user_id, username, display_name) "
                      "VALUES ($1, $2, $3, $4, $5)";
    NERIVO_ASSIGN_OR_RETURN(auto done, conn.run(sql, Params()
                                                         .text(id)
                                                         .text(identity.channel)
                                                         .text(identity.channel_user_id)
                                                         .optional_text(identity.username)
                                                         .optional_text(identity.display_name)));
    (void)done;
  }
  // The first failing statement stops the loop and its error returns; identities already written
  // before it are not undone here.
  return {};
}

// Runs one statement and discards its rows, keeping only success or the error.
Status run_write(Connection& conn, std::string_view sql, const Params& params) {
  NERIVO_ASSIGN_OR_RETURN(auto done, conn.run(sql, params));
  (void)done;
  return {};
}

// (old id, newer id) pairs of rows reading target_id, source_id; a row whose
// ids do not parse is left out.
std::vector<std::pair<Uuid, Uuid>> supersedes_pairs(const Rows& rows) {
  std::vector<std::pair<Uuid, Uuid>> out;
  out.reserve(static_cast<size_t>(rows.count()));
  for (int r = 0; r < rows.count(); ++r) {
    auto old_id = Uuid::parse(rows.raw(r, 0));
    auto newer = Uuid::parse(rows.raw(r, 1));
    // A row is dropped silently when either id fails to parse, so the result can hold fewer pairs
    // than the query returned.
    if (old_id && newer) out.emplace_back(*old_id, *newer);
  }
  return out;
}

}  // namespace

// The 7 skips "SELECT ", so for beliefs the slice is "id, key, probability, observations_json,
// last_updated"; links use a fixed list, and any other table name gets "person_id".
std::string_view imported_row_columns(std::string_view table) {
  if (table == "links") return "target_id, relation, strength";
  if (table == "people") return std::string_view(kPersonColumns).substr(7, std::string_view(kPersonColumns).find(" FROM") - 7);
  if (table == "beliefs") return std::string_view(kBeliefColumns).substr(7, std::string_view(kBeliefColumns).find(" FROM") - 7);
  if (table == "patterns") return std::string_view(kPatternColumns).substr(7, std::string_view(kPatternColumns).find(" FROM") - 7);
  return "person_id";  // channel_identities: the person is a foreign key the insert checked
}

// Each imported row is parsed exactly as a read would parse it, and the first row that fails
// returns its error; a link's relation column is not checked, and tables other than the four named
// pass with no check.
Status check_imported_row(std::string_view table, const Rows& rows) {
  for (int r = 0; r < rows.count(); ++r) {
    if (table == "links") {
      NERIVO_RETURN_IF_ERROR(uuid_at(rows, r, 0, "link target id"));
      NERIVO_RETURN_IF_ERROR(float_at(rows, r, 2, "link strength"));
    } else if (table == "people") {
      NERIVO_RETURN_IF_ERROR(person_row(rows, r));
    } else if (table == "beliefs") {
      NERIVO_RETURN_IF_ERROR(belief_row(rows, r));
    } else if (table == "patterns") {
      NERIVO_RETURN_IF_ERROR(pattern_row(rows, r));
    }
  }
  return {};
}

// ---- Links ----

Status PostgresStore::insert_link(const Uuid& source_id, const MemLink& link) {
  // A second link with the same source, target and relation updates only the strength, so the
  // table keeps one row per triple holding the latest strength.
  return write([&](Connection& conn) {
    return run_write(conn,
                     "INSERT INTO links (source_id, target_id, relation, strength) VALUES ($1, $2, $3, $4) "
                     "ON CONFLICT (source_id, target_id, relation) DO UPDATE SET strength = EXCLUDED.strength",
                     Params()
                         .text(source_id.to_string())
                         .text(link.target_id.to_string())
                         .text(link_relation_column_text(link.relation))
                         .float8(link.strength));
  });
}

Result<std::vector<MemLink>> PostgresStore::get_links(const Uuid& source_id) {
  std::vector<MemLink> out;
  // Clearing first means a rerun of the callback starts from empty instead of appending rows
  // twice.
  Status st = read([&](Connection& conn) -> Status {
    out.clear();
    // Sorting by target then relation gives a stable order for one source.
    NERIVO_ASSIGN_OR_RETURN(auto rows, conn.run("SELECT target_id, relation, strength FROM links WHERE source_id = $1 "
                                                "ORDER BY target_id, relation",
                                                Params().text(source_id.to_string())));
    for (int r = 0; r < rows.count(); ++r) {
      NERIVO_ASSIGN_OR_RETURN(Uuid target, uuid_at(rows, r, 0, "link target id"));
      NERIVO_ASSIGN_OR_RETURN(float strength, float_at(rows, r, 2, "link strength"));
      out.push_back(MemLink{target, parse_link_relation_column_text(rows.raw(r, 1)), strength});
    }
    return {};
  });
  // A failed read returns its error, and anything gathered in out is dropped.
  if (!st) return fail(st.error());
  return out;
}

Result<std::vector<std::pair<Uuid, Uuid>>> PostgresStore::superseded_among(std::span<const Uuid> ids) {
  std::vector<std::pair<Uuid, Uuid>> out;
  // An empty span returns at once, without a round trip.
  if (ids.empty()) return out;
  Status st = read([&](Connection& conn) -> Status {
    // The ids travel as one comma-joined text split by string_to_array; for a supersedes link the
    // target is the older memory and the source the newer one, and with no ORDER BY the pairs come
    // in whatever order the database returns.
    NERIVO_ASSIGN_OR_RETURN(auto rows, conn.run("SELECT target_id, source_id FROM links "
                                                "WHERE target_id = ANY(string_to_array($1, ',')) "
                                                "AND relation = 'supersedes'",
                                                Params().text(id_list(ids))));
    // Assignment, not appending, keeps a rerun of the callback from duplicating pairs.
    out = supersedes_pairs(rows);
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

Result<std::vector<std::pair<Uuid, Uuid>>> PostgresStore::supersedes_links() {
  std::vector<std::pair<Uuid, Uuid>> out;
  Status st = read([&](Connection& conn) -> Status {
    // COLLATE "C" sorts the ids bytewise, so the order does not depend on the database locale.
    NERIVO_ASSIGN_OR_RETURN(auto rows, conn.run("SELECT target_id, source_id FROM links WHERE relation = 'supersedes' "
                                                "ORDER BY target_id COLLATE \"C\", source_id COLLATE \"C\""));
    out = supersedes_pairs(rows);
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

// Origins keep their input order through WITH ORDINALITY; a caused_by link always counts, while a
// part_of link counts only when both memories have equal, non-NULL content hashes. An origin
// listed twice yields its derived ids twice.
Result<std::vector<Uuid>> PostgresStore::list_derived(std::span<const Uuid> origins) {
  std::vector<Uuid> out;
  if (origins.empty()) return out;
  Status st = read([&](Connection& conn) -> Status {
    out.clear();
    NERIVO_ASSIGN_OR_RETURN(
        auto rows, conn.run("SELECT l.source_id FROM unnest(string_to_array($1, ',')) WITH ORDINALITY AS o(id, ord) "
                            "JOIN links l ON l.target_id = o.id WHERE l.relation = 'caused_by' OR "
                            "(l.relation = 'part_of' AND (SELECT content_hash FROM memories WHERE id = l.source_id) = "
                            "(SELECT content_hash FROM memories WHERE id = o.id)) ORDER BY o.ord, l.source_id",
                            Params().text(id_list(origins))));
    // Ids that fail to parse are skipped, not treated as errors.
    for (int r = 0; r < rows.count(); ++r)
      if (auto id = Uuid::parse(rows.raw(r, 0))) out.push_back(*id);
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

// ---- People ----

Status PostgresStore::insert_person(const Person& person) {
  // The person row goes in first so the identity rows can refer to it, and both steps run in one
  // write callback.
  return write([&](Connection& conn) -> Status {
    NERIVO_RETURN_IF_ERROR(run_write(conn,
                                     "INSERT INTO people (id, display_name, relationship, first_seen, last_seen, "
                                     "interaction_count, tags_json, notes_json, communication_style_json) "
                                     "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
                                     person_params(person)));
    return write_identities(conn, person, /*replace=*/true);
  });
}

Result<std::optional<Person>> PostgresStore::get_person(const Uuid& id) {
  // The SQL text is built once and shared by every call.
  static const std::string person_sql = std::string(kPersonColumns) + " WHERE id = $1";
  std::optional<Person> out;
  // The parameters are built outside the callback, so a rerun reuses them, and both pipelined
  // statements bind this single $1.
  const Params params = std::move(Params().text(id.to_string()));
  Status st = read([&](Connection& conn) -> Status {
    NERIVO_ASSIGN_OR_RETURN(out, person_with_identities(conn, person_sql,
                                                        "SELECT channel, channel_user_id, username, display_name "
                                                        "FROM channel_identities WHERE person_id = $1 ORDER BY seq",
                                                        params));
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

Result<std::optional<Person>> PostgresStore::find_person_by_channel(std::string_view channel,
                                                                    std::string_view channel_user_id) {
  std::optional<Person> out;
  // Both schema functions take the same channel and user id as $1 and $2.
  const Params params = std::move(Params().text(channel).text(channel_user_id));
  Status st = read([&](Connection& conn) -> Status {
    NERIVO_ASSIGN_OR_RETURN(
        out, person_with_identities(
                 conn,
                 // Functions of the schema, whose plans are kept (see there).
                 "SELECT * FROM nerivo_person_by_account($1, $2)",
                 "SELECT * FROM nerivo_identities_by_account($1, $2)",
                 params));
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}


// LEAST caps the count at 4294967295, so count_at's range check still passes when the row is read
// back; an unknown person_id updates no row and is not an error.
Status PostgresStore::record_interaction(const Uuid& person_id, Timestamp when) {
  constexpr const char* sql =
      "UPDATE people SET interaction_count = LEAST(interaction_count + 1, 4294967295), last_seen = $2 "
      "WHERE id = $1";
  Params params = std::move(Params().text(person_id.to_string()).text(format_column_timestamp(when)));
  // Every ingest from a known sender counts one inside its transaction,
  // and nothing waits for the answer: it goes with the next statement.
  if (holds_transaction()) {
    // The statement is queued and success returns at once, so any error from it surfaces only when
    // the queue is sent.
    defer_write(sql, std::move(params));
    return {};
  }
  return write([&](Connection& conn) { return run_write(conn, sql, params); });
}


// Identities go with the person (ON DELETE CASCADE). A client cannot
// overwrite the server's freed pages: the delete is all there is.
Status PostgresStore::erase_person(const Uuid& id) {
  return write([&](Connection& conn) {
    return run_write(conn, "DELETE FROM people WHERE id = $1", Params().text(id.to_string()));
  });
}

Result<std::vector<Person>> PostgresStore::list_people() {
  // Most recently seen people come first, those with no last_seen come last, and ties fall back to
  // id order.
  static const std::string people_sql = std::string(kPersonColumns) + " ORDER BY last_seen DESC NULLS LAST, id";
  std::vector<Person> out;
  Status st = read([&](Connection& conn) -> Status {
    // Everyone's identities in the same round trip, grouped here.
    const Params none;
    const Connection::Step steps[] = {
        {people_sql, &none},
        {"SELECT person_id, channel, channel_user_id, username, display_name FROM channel_identities "
         "ORDER BY person_id, seq",
         &none}};
    NERIVO_ASSIGN_OR_RETURN(auto rows, conn.pipeline(steps));
    // One bad person row fails the whole list.
    NERIVO_ASSIGN_OR_RETURN(out, all_rows(rows[0], &person_row));
    // Row indices are pushed in scan order, so each list is ascending, which the binary_search
    // below needs; the match relies on the stored person_id text equalling Uuid::to_string's text.
    std::unordered_map<std::string, std::vector<int>> rows_of;
    for (int r = 0; r < rows[1].count(); ++r) rows_of[std::string(rows[1].raw(r, 0))].push_back(r);
    for (Person& p : out) {
      auto it = rows_of.find(p.id.to_string());
      if (it == rows_of.end()) {
        // A person with no identity rows ends with an empty list.
        p.identities.clear();
        continue;
      }
      const std::vector<int>& mine = it->second;
      // Columns start at 1 to skip person_id; identities_in scans every identity row for each
      // person, so the work grows with people times identities, and seq order is kept.
      p.identities = identities_in(rows[1], 1, [&](int r) { return std::ranges::binary_search(mine, r); });
    }
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

Status PostgresStore::merge_people(const Uuid& keep, const Uuid& other) {
  const std::string keep_text = keep.to_string();
  const std::string other_text = other.to_string();
  // The timestamp is taken once, outside the callback, so a rerun stamps the same time.
  const std::string now = timestamp_now();
  return write([&](Connection& conn) -> Status {
    // Both people must exist before anything changes; a missing one returns not_found naming that
    // id.
    for (const std::string* id : {&keep_text, &other_text}) {
      NERIVO_ASSIGN_OR_RETURN(auto rows, conn.run("SELECT 1 FROM people WHERE id = $1", Params().text(*id)));
      if (rows.count() == 0) return fail(CoreError::not_found("Person " + *id));
    }
    const Params both = std::move(Params().text(keep_text).text(other_text));
    // Memories sourced from `other` get keep's id both in the source_json identity_id field and in
    // source_identity_id, and their updated_at set to now.
    NERIVO_RETURN_IF_ERROR(run_write(conn,
                                     "UPDATE memories SET source_json = jsonb_set(source_json::jsonb, "
                                     "'{identity_id}', to_jsonb($1::text))::text, source_identity_id = $1, "
                                     "updated_at = $3 WHERE source_identity_id = $2",
                                     Params().text(keep_text).text(other_text).text(now)));
    // Identities move before `other` is deleted, or the cascade from that delete would remove
    // them.
    NERIVO_RETURN_IF_ERROR(run_write(conn, "UPDATE channel_identities SET person_id = $1 WHERE person_id = $2", both));
    // The subqueries read other's row, which still exists because the delete comes last; counts
    // add up capped at 4294967295, first_seen takes the earlier value and last_seen the later, and
    // LEAST and GREATEST skip a NULL side.
    NERIVO_RETURN_IF_ERROR(run_write(conn,
                                     "UPDATE people SET interaction_count = LEAST(interaction_count + "
                                     "(SELECT interaction_count FROM people WHERE id = $2), 4294967295), "
                                     "first_seen = LEAST(first_seen, (SELECT first_seen FROM people WHERE id = $2)), "
                                     "last_seen = GREATEST(last_seen, (SELECT last_seen FROM people WHERE id = $2)) "
                                     "WHERE id = $1",
                                     both));
    // Deleting last, once memories, identities and counts have moved to `keep`, is the order the
    // steps above depend on.
    return run_write(conn, "DELETE FROM people WHERE id = $1", Params().text(other_text));
  });
}

// ---- Beliefs ----

namespace {

// Values bind as $1 to $5 in the INSERT's column order, and update_belief reuses the same
// numbering.
Params belief_params(const BeliefRecord& b) {
  return std::move(Params()
                       .text(b.id.to_string())
                       .text(b.key)
                       .float8(b.probability)
                       .text(encode_observations_json(b.observations))
                       .text(format_column_timestamp(b.last_updated)));
}

// Values bind as $1 to $5 in the patterns INSERT's column order; frequency is widened to int64.
Params pattern_params(const PatternRecord& p) {
  return std::move(Params()
                       .text(p.id.to_string())
                       .text(p.trigger)
                       .text(encode_string_list_json(p.actions))
                       .int64(p.frequency)
                       .text(format_column_timestamp(p.last_seen)));
}

}  // namespace

Status PostgresStore::insert_belief(const BeliefRecord& belief) {
  return write([&](Connection& conn) {
    // With no ON CONFLICT clause, any constraint the table enforces surfaces as an error from this
    // call.
    return run_write(conn,
                     "INSERT INTO beliefs (id, key, probability, observations_json, last_updated) "
                     "VALUES ($1, $2, $3, $4, $5)",
                     belief_params(belief));
  });
}

Result<std::optional<BeliefRecord>> PostgresStore::get_belief_by_key(std::string_view key) {
  std::optional<BeliefRecord> out;
  Status st = read([&](Connection& conn) -> Status {
    // Reset so a rerun that finds no row leaves out empty.
    out.reset();
    // Only the first row is read if the key matches several.
    NERIVO_ASSIGN_OR_RETURN(auto rows, conn.run(std::string(kBeliefColumns) + " WHERE key = $1", Params().text(key)));
    if (rows.count() == 0) return {};
    NERIVO_ASSIGN_OR_RETURN(out, belief_row(rows, 0));
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

Status PostgresStore::update_belief(const BeliefRecord& belief) {
  return write([&](Connection& conn) {
    // $2 is referenced only so belief_params' five values all fit; the key is never changed, and a
    // bound string is never NULL, so the test always holds.
    return run_write(conn,
                     "UPDATE beliefs SET probability = $3, observations_json = $4, last_updated = $5 "
                     "WHERE id = $1 AND $2::text IS NOT NULL",
                     belief_params(belief));
  });
}


Result<std::vector<BeliefRecord>> PostgresStore::polarized_beliefs(float threshold) {
  // E.g. threshold 0.9f gives low = 1.0f - 0.9f = about 0.100000024, computed in float before both
  // bounds are widened to double.
  const float low = 1.0f - threshold;  // in 32 bits, then widened like the threshold
  std::vector<BeliefRecord> out;
  Status st = read([&](Connection& conn) -> Status {
    // The most polarized beliefs come first by distance from 0.5, ties by key; a threshold at or
    // below 0.5 makes the two ranges overlap, so every belief matches.
    NERIVO_ASSIGN_OR_RETURN(
        auto rows, conn.run(std::string(kBeliefColumns) +
                                " WHERE probability >= $1 OR probability <= $2 ORDER BY abs(probability - 0.5) DESC, key",
                            Params().float8(threshold).float8(low)));
    NERIVO_ASSIGN_OR_RETURN(out, all_rows(rows, &belief_row));
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

// ---- Patterns ----

Status PostgresStore::insert_pattern(const PatternRecord& pattern) {
  return write([&](Connection& conn) {
    return run_write(conn,
                     "INSERT INTO patterns (id, trigger, actions_json, frequency, last_seen) VALUES ($1, $2, $3, $4, $5)",
                     pattern_params(pattern));
  });
}



Result<std::vector<PatternRecord>> PostgresStore::patterns_with_min_frequency(uint32_t minimum) {
  std::vector<PatternRecord> out;
  Status st = read([&](Connection& conn) -> Status {
    // minimum binds as int64, so the full uint32 range compares exactly; the highest frequency
    // comes first, then ties by trigger and id.
    NERIVO_ASSIGN_OR_RETURN(auto rows, conn.run(std::string(kPatternColumns) +
                                                    " WHERE frequency >= $1 ORDER BY frequency DESC, trigger, id",
                                                Params().int64(minimum)));
    NERIVO_ASSIGN_OR_RETURN(out, all_rows(rows, &pattern_row));
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

}  // namespace nerivo::pg
