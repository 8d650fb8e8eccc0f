// Records as JSON objects for people to read (the host's inspection methods):
// names spelt out, times as RFC 3339, the vector summarised by its length.
// Not a storage format; the stored encodings are in memory_json.h and
// people_json.h.
#pragma once

#include <string>

#include "core/model/memory_record.h"
#include "core/model/people_records.h"

namespace nerivo {

// {"id","tier","content":{"Text":…}|{"Fact":{…}}|…,"embedding_dimension",
//  "temporal":{…},"source":{…},"salience":{…},"privacy","tags","metadata",
//  "links","content_hash","namespace"}: the nested parts in their stored
//  encodings, which are already readable.
void append_readable_memory_json(std::string& out, const MemoryRecord& record);

// {"id","display_name","relationship","identities":[{"channel",
//  "channel_user_id","username","display_name"}],"tags","notes",
//  "communication_style","first_seen","last_seen","interaction_count"}
void append_readable_person_json(std::string& out, const Person& person);

}  // namespace nerivo
