#include "core/storage/postgres/pg_schema.h"

#include <string>

namespace nerivo::pg {
namespace {

#define NERIVO_TEXT "TEXT COLLATE \"C\""

// SQLite's REAL is float8, INTEGER int8, BLOB bytea. memory_metadata.value
// has no declared type in SQLite, which keeps each value's own type: jsonb
// does the same (the text "1" and the number 1 differ, 1 and 1.0 are equal).
constexpr const char* kTables[] = {
    // rowid: the order rows were stored in, as SQLite's rowid, for the
    // orderings that break ties by it.
    "CREATE TABLE IF NOT EXISTS memories ("
    "rowid BIGINT GENERATED ALWAYS AS IDENTITY UNIQUE, "
    "id " NERIVO_TEXT " PRIMARY KEY, "
    "tier " NERIVO_TEXT " NOT NULL, "
    "content_json " NERIVO_TEXT " NOT NULL, "
    "embedding_blob BYTEA, "
    "temporal_json " NERIVO_TEXT " NOT NULL, "
    "source_json " NERIVO_TEXT " NOT NULL, "
    "salience_json " NERIVO_TEXT " NOT NULL, "
    "privacy_json " NERIVO_TEXT " NOT NULL DEFAULT '\"Private\"', "
    "tags_json " NERIVO_TEXT " NOT NULL DEFAULT '[]', "
    "metadata_json " NERIVO_TEXT " NOT NULL DEFAULT '{}', "
    "links_json " NERIVO_TEXT " NOT NULL DEFAULT '[]', "
    "created_at " NERIVO_TEXT " NOT NULL, "
    "updated_at " NERIVO_TEXT " NOT NULL, "
    "content_hash " NERIVO_TEXT ", "
    "namespace " NERIVO_TEXT ", "
    "salience_score DOUBLE PRECISION, "
    "fact_subject " NERIVO_TEXT ", "
    "fact_object " NERIVO_TEXT ", "
    "pref_key " NERIVO_TEXT ", "
    "source_channel " NERIVO_TEXT ", "
    "source_identity_id " NERIVO_TEXT ")",
    "CREATE INDEX IF NOT EXISTS idx_memories_tier ON memories(tier)",
    "CREATE INDEX IF NOT EXISTS idx_memories_created ON memories(created_at)",
    "CREATE INDEX IF NOT EXISTS idx_memories_content_hash ON memories(content_hash)",
    "CREATE INDEX IF NOT EXISTS idx_memories_namespace ON memories(namespace)",
    "CREATE INDEX IF NOT EXISTS idx_memories_tier_salience ON memories(tier, salience_score)",
    "CREATE INDEX IF NOT EXISTS idx_memories_fact_subject ON memories(fact_subject) WHERE fact_subject IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS idx_memories_fact_object ON memories(fact_object) WHERE fact_object IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS idx_memories_pref_key ON memories(pref_key) WHERE pref_key IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS idx_memories_source_channel_mat ON memories(source_channel)",
    "CREATE INDEX IF NOT EXISTS idx_memories_source_identity ON memories(source_identity_id) "
    "WHERE source_identity_id IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS idx_memories_tier_created "
    "ON memories(tier, created_at, fact_subject, fact_object, pref_key)",
    "CREATE INDEX IF NOT EXISTS idx_memories_not_private ON memories(id) WHERE privacy_json <> '\"Private\"'",
    "CREATE INDEX IF NOT EXISTS idx_memories_owner ON memories(source_identity_id, tier, created_at)",
    "CREATE TABLE IF NOT EXISTS links ("
    "source_id " NERIVO_TEXT " NOT NULL, "
    "target_id " NERIVO_TEXT " NOT NULL, "
    "relation " NERIVO_TEXT " NOT NULL, "
    "strength DOUBLE PRECISION NOT NULL, "
    "PRIMARY KEY (source_id, target_id, relation))",
    "CREATE INDEX IF NOT EXISTS idx_links_target ON links(target_id, relation)",
    "CREATE TABLE IF NOT EXISTS people ("
    "id " NERIVO_TEXT " PRIMARY KEY, "
    "display_name " NERIVO_TEXT " NOT NULL, "
    "relationship " NERIVO_TEXT " NOT NULL DEFAULT '', "
    "first_seen " NERIVO_TEXT " NOT NULL, "
    "last_seen " NERIVO_TEXT " NOT NULL, "
    "interaction_count BIGINT NOT NULL DEFAULT 0, "
    "tags_json " NERIVO_TEXT " NOT NULL DEFAULT '[]', "
    "notes_json " NERIVO_TEXT " NOT NULL DEFAULT '[]', "
    "communication_style_json " NERIVO_TEXT " NOT NULL DEFAULT '{}')",
    // seq: the order identities were stored in (SQLite's rowid), the order
    // a person's identities are listed in.
    "CREATE TABLE IF NOT EXISTS channel_identities ("
    "seq BIGINT GENERATED ALWAYS AS IDENTITY, "
    "person_id " NERIVO_TEXT " NOT NULL REFERENCES people(id) ON DELETE CASCADE, "
    "channel " NERIVO_TEXT " NOT NULL, "
    "channel_user_id " NERIVO_TEXT " NOT NULL, "
    "username " NERIVO_TEXT ", "
    "display_name " NERIVO_TEXT ", "
    "PRIMARY KEY (channel, channel_user_id))",
    "CREATE INDEX IF NOT EXISTS idx_channel_identities_person ON channel_identities(person_id)",
    "CREATE TABLE IF NOT EXISTS beliefs ("
    "id " NERIVO_TEXT " PRIMARY KEY, "
    "key " NERIVO_TEXT " NOT NULL UNIQUE, "
    "probability DOUBLE PRECISION NOT NULL, "
    "observations_json " NERIVO_TEXT " NOT NULL DEFAULT '[]', "
    "last_updated " NERIVO_TEXT " NOT NULL)",
    "CREATE TABLE IF NOT EXISTS patterns ("
    "id " NERIVO_TEXT " PRIMARY KEY, "
    "trigger " NERIVO_TEXT " NOT NULL, "
    "actions_json " NERIVO_TEXT " NOT NULL, "
    "frequency BIGINT NOT NULL DEFAULT 1, "
    "last_seen " NERIVO_TEXT " NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_patterns_trigger ON patterns(trigger)",
    "CREATE TABLE IF NOT EXISTS memory_metadata ("
    "memory_id " NERIVO_TEXT " NOT NULL, key " NERIVO_TEXT " NOT NULL, value JSONB, "
    "PRIMARY KEY (memory_id, key))",
    "CREATE INDEX IF NOT EXISTS idx_memory_metadata_key_value ON memory_metadata(key, value)",
    "CREATE TABLE IF NOT EXISTS vector_log ("
    "seq BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, id " NERIVO_TEXT " NOT NULL)",
    "CREATE TABLE IF NOT EXISTS text_log ("
    "seq BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, id " NERIVO_TEXT " NOT NULL)",
    "CREATE TABLE IF NOT EXISTS sync_device ("
    "device_id " NERIVO_TEXT " PRIMARY KEY, device_name " NERIVO_TEXT " NOT NULL, "
    "created_at " NERIVO_TEXT " NOT NULL)",
    "CREATE TABLE IF NOT EXISTS sync_hlc ("
    "entity_type " NERIVO_TEXT " NOT NULL, entity_id " NERIVO_TEXT " NOT NULL, "
    "last_hlc " NERIVO_TEXT " NOT NULL, PRIMARY KEY (entity_type, entity_id))",
    "CREATE TABLE IF NOT EXISTS sync_cursors ("
    "device_id " NERIVO_TEXT " NOT NULL, file_name " NERIVO_TEXT " NOT NULL, "
    "byte_offset BIGINT NOT NULL DEFAULT 0, PRIMARY KEY (device_id, file_name))",
    "CREATE TABLE IF NOT EXISTS sync_tombstones ("
    "entity_type " NERIVO_TEXT " NOT NULL, entity_id " NERIVO_TEXT " NOT NULL, "
    "deleted_hlc " NERIVO_TEXT " NOT NULL, created_at " NERIVO_TEXT " NOT NULL, "
    "PRIMARY KEY (entity_type, entity_id))",
    "CREATE TABLE IF NOT EXISTS sync_settings ("
    "id BIGINT PRIMARY KEY CHECK (id = 1), config_json " NERIVO_TEXT " NOT NULL, "
    "encryption BIGINT NOT NULL, updated_at " NERIVO_TEXT " NOT NULL)",
    "CREATE TABLE IF NOT EXISTS sync_manifest_generation ("
    "group_salt " NERIVO_TEXT " PRIMARY KEY, generation BIGINT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS sync_manifest_key_version ("
    "group_salt " NERIVO_TEXT " PRIMARY KEY, key_version BIGINT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS sync_manifest_accepted ("
    "group_salt " NERIVO_TEXT " PRIMARY KEY, generation BIGINT NOT NULL, "
    "identity " NERIVO_TEXT " NOT NULL, pointer_file " NERIVO_TEXT ", pointer_mac " NERIVO_TEXT ")",
    // Full-text search: each indexed memory's tokens, one row per position,
    // and the totals BM25 needs, kept in the same transaction as the tokens.
    // seq is the memory's rowid, as the SQLite index's row sits at its
    // memory's rowid: the tie-break between equal scores, kept through a
    // rewrite (a document of no stored memory takes the next number).
    "CREATE TABLE IF NOT EXISTS fts_docs ("
    "seq BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, "
    "memory_id " NERIVO_TEXT " NOT NULL UNIQUE, "
    "length INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS fts_tokens ("
    "doc BIGINT NOT NULL REFERENCES fts_docs(seq) ON DELETE CASCADE, "
    "pos INTEGER NOT NULL, "
    "token " NERIVO_TEXT " NOT NULL, "
    "PRIMARY KEY (doc, pos))",
    "CREATE INDEX IF NOT EXISTS idx_fts_tokens_token ON fts_tokens(token, doc)",
    "CREATE TABLE IF NOT EXISTS fts_totals ("
    "id INTEGER PRIMARY KEY CHECK (id = 1), docs BIGINT NOT NULL, tokens BIGINT NOT NULL)",
    "INSERT INTO fts_totals VALUES (1, 0, 0) ON CONFLICT DO NOTHING",
    // Moved by every write transaction (see Pool::write); hosts compare it
    // with what their caches were filled at.
    "CREATE TABLE IF NOT EXISTS nerivo_change_stamp ("
    "id INTEGER PRIMARY KEY CHECK (id = 1), generation BIGINT NOT NULL)",
    "INSERT INTO nerivo_change_stamp VALUES (1, 0) ON CONFLICT DO NOTHING",
    // One round trip per indexed memory: forget what the index held for
    // `m`, then (len >= 0) index its `len` tokens, given space-separated.
    "CREATE OR REPLACE FUNCTION nerivo_fts_index(m TEXT, len INTEGER, toks TEXT) RETURNS void "
    "LANGUAGE plpgsql AS $f$ DECLARE old_len INTEGER; d BIGINT; BEGIN "
    "DELETE FROM fts_docs WHERE memory_id = m RETURNING length INTO old_len; "
    "IF FOUND THEN UPDATE fts_totals SET docs = docs - 1, tokens = tokens - old_len WHERE id = 1; END IF; "
    "IF len >= 0 THEN "
    "INSERT INTO fts_docs (seq, memory_id, length) VALUES (COALESCE((SELECT rowid FROM memories WHERE id = m), "
    "nextval(pg_get_serial_sequence('fts_docs', 'seq'))), m, len) RETURNING seq INTO d; "
    "IF len > 0 THEN INSERT INTO fts_tokens (doc, pos, token) SELECT d, t.ord - 1, t.token "
    "FROM unnest(string_to_array(toks, ' ')) WITH ORDINALITY AS t(token, ord); END IF; "
    "UPDATE fts_totals SET docs = docs + 1, tokens = tokens + len WHERE id = 1; "
    "END IF; END $f$",
    // What the database keeps in step by itself, whoever writes: the
    // full-text entry of a deleted memory, the two change logs and the
    // metadata index (the tokens of a new text come from the writer, which
    // has the tokenizer).
    "CREATE OR REPLACE FUNCTION nerivo_memories_changed() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN "
    "IF TG_OP = 'INSERT' THEN "
    "  IF NEW.embedding_blob IS NOT NULL THEN INSERT INTO vector_log (id) VALUES (NEW.id); END IF; "
    "  INSERT INTO text_log (id) VALUES (NEW.id); "
    "ELSIF TG_OP = 'DELETE' THEN "
    "  PERFORM nerivo_fts_index(OLD.id, -1, ''); "
    "  IF OLD.embedding_blob IS NOT NULL THEN INSERT INTO vector_log (id) VALUES (OLD.id); END IF; "
    "  INSERT INTO text_log (id) VALUES (OLD.id); "
    "  IF OLD.metadata_json <> '{}' THEN DELETE FROM memory_metadata WHERE memory_id = OLD.id; END IF; "
    "  RETURN NULL; "
    "ELSE "
    "  IF (OLD.embedding_blob IS NOT NULL OR NEW.embedding_blob IS NOT NULL) AND (OLD.id IS DISTINCT FROM NEW.id "
    "      OR OLD.tier IS DISTINCT FROM NEW.tier OR OLD.embedding_blob IS DISTINCT FROM NEW.embedding_blob) THEN "
    "    INSERT INTO vector_log (id) VALUES (OLD.id); "
    "    IF NEW.id IS DISTINCT FROM OLD.id THEN INSERT INTO vector_log (id) VALUES (NEW.id); END IF; "
    "  END IF; "
    "  IF OLD.metadata_json IS NOT DISTINCT FROM NEW.metadata_json AND OLD.id IS NOT DISTINCT FROM NEW.id THEN "
    "    RETURN NULL; END IF; "
    "  DELETE FROM memory_metadata WHERE memory_id = OLD.id; "
    "END IF; "
    "IF NEW.metadata_json <> '{}' THEN BEGIN "
    "  INSERT INTO memory_metadata (memory_id, key, value) "
    "  SELECT NEW.id, j.key, CASE jsonb_typeof(j.value) WHEN 'boolean' "
    "    THEN to_jsonb(CASE WHEN j.value = 'true'::jsonb THEN 1 ELSE 0 END) ELSE j.value END "
    "  FROM jsonb_each(CASE WHEN jsonb_typeof(NEW.metadata_json::jsonb) = 'object' "
    "    THEN NEW.metadata_json::jsonb ELSE '{}'::jsonb END) AS j "
    "  WHERE jsonb_typeof(j.value) IN ('string', 'number', 'boolean') "
    "  ON CONFLICT (memory_id, key) DO UPDATE SET value = EXCLUDED.value; "
    "EXCEPTION WHEN invalid_text_representation THEN NULL; END; END IF; "
    "RETURN NULL; END $f$",
    "CREATE OR REPLACE TRIGGER memories_changed AFTER INSERT OR DELETE OR UPDATE OF id, tier, embedding_blob, metadata_json "
    "ON memories "
    "FOR EACH ROW EXECUTE FUNCTION nerivo_memories_changed()",
    // A text_log entry whenever content_json is written, as on SQLite
    // (whether or not its value changed).
    "CREATE OR REPLACE FUNCTION nerivo_text_changed() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN "
    "INSERT INTO text_log (id) VALUES (OLD.id); "
    "IF NEW.id IS DISTINCT FROM OLD.id THEN INSERT INTO text_log (id) VALUES (NEW.id); END IF; "
    "RETURN NULL; END $f$",
    "CREATE OR REPLACE TRIGGER memories_text_changed AFTER UPDATE OF content_json ON memories "
    "FOR EACH ROW EXECUTE FUNCTION nerivo_text_changed()",
    // The change stamp moves once in every transaction that writes, whoever
    // writes (a host, or any other client of the database): the statement
    // triggers below and the pool's own call at COMMIT share this function,
    // which bumps the stamp on its first call in a transaction.
    "CREATE OR REPLACE FUNCTION nerivo_touch_stamp() RETURNS BIGINT LANGUAGE plpgsql AS $f$ "
    "DECLARE g BIGINT; BEGIN "
    "IF current_setting('nerivo.stamped', true) = txid_current()::text THEN "
    "  SELECT generation INTO g FROM nerivo_change_stamp WHERE id = 1; "
    "ELSE "
    "  UPDATE nerivo_change_stamp SET generation = generation + 1 WHERE id = 1 RETURNING generation INTO g; "
    "  PERFORM set_config('nerivo.stamped', txid_current()::text, true); "
    "END IF; RETURN g; END $f$",
    "CREATE OR REPLACE FUNCTION nerivo_stamp_changed() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN "
    "PERFORM nerivo_touch_stamp(); RETURN NULL; END $f$",
    "CREATE OR REPLACE TRIGGER memories_stamp AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON memories "
    "FOR EACH STATEMENT EXECUTE FUNCTION nerivo_stamp_changed()",
    "CREATE OR REPLACE TRIGGER links_stamp AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON links "
    "FOR EACH STATEMENT EXECUTE FUNCTION nerivo_stamp_changed()",
    "CREATE OR REPLACE TRIGGER people_stamp AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON people "
    "FOR EACH STATEMENT EXECUTE FUNCTION nerivo_stamp_changed()",
    "CREATE OR REPLACE TRIGGER channel_identities_stamp AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE "
    "ON channel_identities FOR EACH STATEMENT EXECUTE FUNCTION nerivo_stamp_changed()",
    "CREATE OR REPLACE TRIGGER beliefs_stamp AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON beliefs "
    "FOR EACH STATEMENT EXECUTE FUNCTION nerivo_stamp_changed()",
    "CREATE OR REPLACE TRIGGER patterns_stamp AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON patterns "
    "FOR EACH STATEMENT EXECUTE FUNCTION nerivo_stamp_changed()",
    "CREATE OR REPLACE TRIGGER vector_log_stamp AFTER DELETE OR TRUNCATE ON vector_log "
    "FOR EACH STATEMENT EXECUTE FUNCTION nerivo_stamp_changed()",
    "CREATE OR REPLACE TRIGGER text_log_stamp AFTER DELETE OR TRUNCATE ON text_log "
    "FOR EACH STATEMENT EXECUTE FUNCTION nerivo_stamp_changed()",
    // The logs keep their newest 20,000 entries, trimmed every 1,000.
    "CREATE OR REPLACE FUNCTION nerivo_trim_log() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN "
    "EXECUTE format('DELETE FROM %I WHERE seq <= $1', TG_TABLE_NAME) USING NEW.seq - 20000; RETURN NULL; END $f$",
    "CREATE OR REPLACE TRIGGER vector_log_trim AFTER INSERT ON vector_log FOR EACH ROW "
    "WHEN (NEW.seq % 1000 = 0) EXECUTE FUNCTION nerivo_trim_log()",
    "CREATE OR REPLACE TRIGGER text_log_trim AFTER INSERT ON text_log FOR EACH ROW "
    "WHEN (NEW.seq % 1000 = 0) EXECUTE FUNCTION nerivo_trim_log()",
};

#undef NERIVO_TEXT

// Version 2: the episodes newest first in exactly the order the keyword
// search returns them, so its LIMIT stops the walk after the first matches
// instead of sorting every episode that matches.
constexpr const char* kSqlIndexNewestFirst =
    "CREATE INDEX IF NOT EXISTS idx_memories_tier_newest ON memories(tier, created_at DESC NULLS LAST, "
    "fact_subject DESC NULLS LAST, fact_object DESC NULLS LAST, pref_key DESC NULLS LAST, rowid DESC)";

// Version 3: the functions that every write runs (the full-text index, the
// triggers, the change stamp) keep one plan per statement for the session:
// planning these key look-ups for each call's values cost more than running
// them (about half of an ingest's time on the server). Every statement in
// them looks rows up by a key, so their plans use the key's index: a plan
// made while a table was still a page or two would otherwise stay a
// sequential scan for the session as the table grows (measured: ingest p50
// 0.9 ms against 2.0 ms after 10,000 memories on one connection).
//
// The look-ups every ingest makes before it writes (its sender by account,
// the sender's identities, a memory of the same text) run through
// functions for the same reason: as statements they were planned on every
// call, for longer than they ran.
#define NERIVO_KEPT_PLANS " SET plan_cache_mode = force_generic_plan SET enable_seqscan = off"
constexpr const char* kSqlGenericPlans[] = {
    "CREATE OR REPLACE FUNCTION nerivo_person_by_account(ch TEXT, uid TEXT) RETURNS TABLE (id TEXT, "
    "display_name TEXT, relationship TEXT, first_seen TEXT, last_seen TEXT, interaction_count BIGINT, "
    "tags_json TEXT, notes_json TEXT, communication_style_json TEXT) LANGUAGE plpgsql STABLE AS $f$ "
    "#variable_conflict use_column\n BEGIN RETURN QUERY "
    "SELECT p.id, p.display_name, p.relationship, p.first_seen, p.last_seen, p.interaction_count, p.tags_json, "
    "p.notes_json, p.communication_style_json FROM people p JOIN channel_identities ci ON ci.person_id = p.id "
    "WHERE ci.channel = ch AND ci.channel_user_id = uid; END $f$",
    "CREATE OR REPLACE FUNCTION nerivo_identities_by_account(ch TEXT, uid TEXT) RETURNS TABLE (channel TEXT, "
    "channel_user_id TEXT, username TEXT, display_name TEXT) LANGUAGE plpgsql STABLE AS $f$ "
    "#variable_conflict use_column\n BEGIN RETURN QUERY "
    "SELECT i.channel, i.channel_user_id, i.username, i.display_name FROM channel_identities i "
    "WHERE i.person_id = (SELECT a.person_id FROM channel_identities a WHERE a.channel = ch "
    "AND a.channel_user_id = uid) ORDER BY i.seq; END $f$",
    // The first memory (in stored order) with this content hash and owner
    // (none: NULL), the record query's columns.
    "CREATE OR REPLACE FUNCTION nerivo_memory_by_hash(h TEXT, owner TEXT) RETURNS TABLE (id TEXT, tier TEXT, "
    "content_json TEXT, embedding_blob BYTEA, temporal_json TEXT, source_json TEXT, salience_json TEXT, "
    "privacy_json TEXT, tags_json TEXT, metadata_json TEXT, links_json TEXT, content_hash TEXT, namespace TEXT) "
    "LANGUAGE plpgsql STABLE AS $f$ #variable_conflict use_column\n BEGIN "
    "IF owner IS NULL THEN RETURN QUERY SELECT m.id, m.tier, m.content_json, m.embedding_blob, m.temporal_json, "
    "m.source_json, m.salience_json, m.privacy_json, m.tags_json, m.metadata_json, m.links_json, m.content_hash, "
    "m.namespace FROM memories m WHERE m.content_hash = h AND m.source_identity_id IS NULL ORDER BY m.rowid LIMIT 1; "
    "ELSE RETURN QUERY SELECT m.id, m.tier, m.content_json, m.embedding_blob, m.temporal_json, "
    "m.source_json, m.salience_json, m.privacy_json, m.tags_json, m.metadata_json, m.links_json, m.content_hash, "
    "m.namespace FROM memories m WHERE m.content_hash = h AND m.source_identity_id = owner ORDER BY m.rowid LIMIT 1; "
    "END IF; END $f$",
    "ALTER FUNCTION nerivo_person_by_account(TEXT, TEXT)" NERIVO_KEPT_PLANS,
    "ALTER FUNCTION nerivo_identities_by_account(TEXT, TEXT)" NERIVO_KEPT_PLANS,
    "ALTER FUNCTION nerivo_memory_by_hash(TEXT, TEXT)" NERIVO_KEPT_PLANS,
    "ALTER FUNCTION nerivo_fts_index(TEXT, INTEGER, TEXT)" NERIVO_KEPT_PLANS,
    "ALTER FUNCTION nerivo_memories_changed()" NERIVO_KEPT_PLANS,
    "ALTER FUNCTION nerivo_text_changed()" NERIVO_KEPT_PLANS,
    "ALTER FUNCTION nerivo_touch_stamp()" NERIVO_KEPT_PLANS,
    "ALTER FUNCTION nerivo_stamp_changed()" NERIVO_KEPT_PLANS,
};

// Version 4: an ingest's duplicate look-up and its insert (with the
// full-text entry) as one call, one round trip: the memory of the same
// owner with the same content hash when there is one (nothing written),
// else no row once the new one is stored. $1..$20 are the insert's
// parameters, len and toks nerivo_fts_index's.
constexpr const char* kSqlInsertUnlessDuplicate[] = {
    "CREATE OR REPLACE FUNCTION nerivo_insert_memory_unless_duplicate(p_id TEXT, p_tier TEXT, p_content TEXT, "
    "p_embedding BYTEA, p_temporal TEXT, p_source TEXT, p_salience TEXT, p_privacy TEXT, p_tags TEXT, "
    "p_metadata TEXT, p_links TEXT, p_hash TEXT, p_namespace TEXT, p_score DOUBLE PRECISION, p_subject TEXT, "
    "p_object TEXT, p_pref TEXT, p_channel TEXT, p_owner TEXT, p_at TEXT, len INTEGER, toks TEXT) "
    "RETURNS TABLE (id TEXT, tier TEXT, content_json TEXT, embedding_blob BYTEA, temporal_json TEXT, "
    "source_json TEXT, salience_json TEXT, privacy_json TEXT, tags_json TEXT, metadata_json TEXT, "
    "links_json TEXT, content_hash TEXT, namespace TEXT) LANGUAGE plpgsql AS $f$ "
    "#variable_conflict use_column\n BEGIN "
    "IF p_hash IS NOT NULL THEN "
    "  RETURN QUERY SELECT * FROM nerivo_memory_by_hash(p_hash, p_owner); "
    "  IF FOUND THEN RETURN; END IF; "
    "END IF; "
    "INSERT INTO memories (id, tier, content_json, embedding_blob, temporal_json, source_json, salience_json, "
    "privacy_json, tags_json, metadata_json, links_json, content_hash, namespace, salience_score, fact_subject, "
    "fact_object, pref_key, source_channel, source_identity_id, created_at, updated_at) VALUES (p_id, p_tier, "
    "p_content, p_embedding, p_temporal, p_source, p_salience, p_privacy, p_tags, p_metadata, p_links, p_hash, "
    "p_namespace, p_score, p_subject, p_object, p_pref, p_channel, p_owner, p_at, p_at); "
    "PERFORM nerivo_fts_index(p_id, len, toks); "
    "END $f$",
    "ALTER FUNCTION nerivo_insert_memory_unless_duplicate(TEXT, TEXT, TEXT, BYTEA, TEXT, TEXT, TEXT, TEXT, TEXT, "
    "TEXT, TEXT, TEXT, TEXT, DOUBLE PRECISION, TEXT, TEXT, TEXT, TEXT, TEXT, TEXT, INTEGER, TEXT)" NERIVO_KEPT_PLANS,
};
#undef NERIVO_KEPT_PLANS

// Version 5: the Semantic log (see MemoryRows::semantic_changes_since), kept
// by the database whoever writes: a row per memory that is or was Semantic
// when written, a row per person stored, deleted or renamed.
constexpr const char* kSqlSemanticLog[] = {
    "CREATE TABLE IF NOT EXISTS semantic_log (seq BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "
    "id TEXT COLLATE \"C\" NOT NULL, person BOOLEAN NOT NULL DEFAULT false)",
    "CREATE OR REPLACE FUNCTION nerivo_semantic_changed() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN "
    "IF TG_OP = 'INSERT' THEN INSERT INTO semantic_log (id, person) VALUES (NEW.id, TG_ARGV[0]::boolean); "
    "ELSIF TG_OP = 'DELETE' THEN INSERT INTO semantic_log (id, person) VALUES (OLD.id, TG_ARGV[0]::boolean); "
    "ELSE INSERT INTO semantic_log (id, person) VALUES (OLD.id, TG_ARGV[0]::boolean); "
    "  IF NEW.id IS DISTINCT FROM OLD.id THEN "
    "    INSERT INTO semantic_log (id, person) VALUES (NEW.id, TG_ARGV[0]::boolean); END IF; "
    "END IF; RETURN NULL; END $f$",
    "CREATE OR REPLACE TRIGGER memories_semantic_insert AFTER INSERT ON memories FOR EACH ROW "
    "WHEN (NEW.tier = 'semantic') EXECUTE FUNCTION nerivo_semantic_changed('false')",
    "CREATE OR REPLACE TRIGGER memories_semantic_delete AFTER DELETE ON memories FOR EACH ROW "
    "WHEN (OLD.tier = 'semantic') EXECUTE FUNCTION nerivo_semantic_changed('false')",
    "CREATE OR REPLACE TRIGGER memories_semantic_update AFTER UPDATE ON memories FOR EACH ROW "
    "WHEN (OLD.tier = 'semantic' OR NEW.tier = 'semantic') EXECUTE FUNCTION nerivo_semantic_changed('false')",
    "CREATE OR REPLACE TRIGGER people_semantic_insert AFTER INSERT ON people FOR EACH ROW "
    "EXECUTE FUNCTION nerivo_semantic_changed('true')",
    "CREATE OR REPLACE TRIGGER people_semantic_delete AFTER DELETE ON people FOR EACH ROW "
    "EXECUTE FUNCTION nerivo_semantic_changed('true')",
    "CREATE OR REPLACE TRIGGER people_semantic_update AFTER UPDATE OF id, display_name ON people FOR EACH ROW "
    "WHEN (OLD.id IS DISTINCT FROM NEW.id OR OLD.display_name IS DISTINCT FROM NEW.display_name) "
    "EXECUTE FUNCTION nerivo_semantic_changed('true')",
    "CREATE OR REPLACE TRIGGER semantic_log_stamp AFTER DELETE OR TRUNCATE ON semantic_log "
    "FOR EACH STATEMENT EXECUTE FUNCTION nerivo_stamp_changed()",
    "CREATE OR REPLACE TRIGGER semantic_log_trim AFTER INSERT ON semantic_log FOR EACH ROW "
    "WHEN (NEW.seq % 1000 = 0) EXECUTE FUNCTION nerivo_trim_log()",
};

constexpr const char* kSqlVersionTable =
    "CREATE TABLE IF NOT EXISTS nerivo_schema (id INTEGER PRIMARY KEY CHECK (id = 1), version BIGINT NOT NULL)";
constexpr const char* kSqlReadVersion = "SELECT version FROM nerivo_schema WHERE id = 1";
constexpr const char* kSqlWriteVersion =
    "INSERT INTO nerivo_schema VALUES (1, $1) ON CONFLICT (id) DO UPDATE SET version = EXCLUDED.version";
constexpr const char* kSqlHasVersionTable = "SELECT to_regclass('nerivo_schema') IS NOT NULL";
constexpr const char* kSqlLock = "SELECT pg_advisory_lock(hashtextextended('nerivo.schema.' || current_schema(), 0))";
constexpr const char* kSqlUnlock =
    "SELECT pg_advisory_unlock(hashtextextended('nerivo.schema.' || current_schema(), 0))";

Status create_or_migrate(Connection& conn) {
  if (auto st = conn.exec(kSqlVersionTable); !st) return st;
  auto version = schema_version(conn);
  if (!version) return fail(version.error());
  if (*version > kSchemaVersion) {
    return storage_error("this database's schema (version " + std::to_string(*version) +
                         ") was written by a newer version of this library, which reads up to version " +
                         std::to_string(kSchemaVersion));
  }
  if (*version == kSchemaVersion) return {};
  // Version 0 is an empty schema; later versions add their steps here, each
  // from the version before it.
  if (*version < 1) {
    for (const char* sql : kTables) {
      if (auto st = conn.exec(sql); !st) return st;
    }
  }
  if (*version < 2) {
    if (auto st = conn.exec(kSqlIndexNewestFirst); !st) return st;
  }
  if (*version < 3) {
    for (const char* sql : kSqlGenericPlans) {
      if (auto st = conn.exec(sql); !st) return st;
    }
  }
  if (*version < 4) {
    for (const char* sql : kSqlInsertUnlessDuplicate) {
      if (auto st = conn.exec(sql); !st) return st;
    }
  }
  if (*version < 5) {
    for (const char* sql : kSqlSemanticLog) {
      if (auto st = conn.exec(sql); !st) return st;
    }
  }
  auto written = conn.run(kSqlWriteVersion, Params().int64(kSchemaVersion));
  if (!written) return fail(written.error());
  return {};
}

}  // namespace

Result<int64_t> schema_version(Connection& conn) {
  auto has = conn.run(kSqlHasVersionTable);
  if (!has) return fail(has.error());
  auto present = has->boolean(0, 0);
  if (!present) return fail(present.error());
  if (!*present) return int64_t{0};
  auto rows = conn.run(kSqlReadVersion);
  if (!rows) return fail(rows.error());
  if (rows->count() == 0) return int64_t{0};
  return rows->int64(0, 0);
}

Status ensure_schema(Connection& conn) {
  if (auto st = conn.exec(kSqlLock); !st) return st;
  // The transaction makes a half-done creation invisible and undone: a
  // host killed in the middle leaves nothing for the next to trip over.
  Status st = conn.exec("BEGIN");
  if (st) st = create_or_migrate(conn);
  if (st) st = conn.exec("COMMIT");
  if (!st && !conn.lost()) (void)conn.exec("ROLLBACK");
  // A lost session released its lock with it.
  if (!conn.lost()) {
    if (auto unlocked = conn.exec(kSqlUnlock); !unlocked && st) return unlocked;
  }
  return st;
}

}  // namespace nerivo::pg
