/*
 * Asks a language model for the entities and relationships in a piece of text, decodes its JSON
 * reply, writes the items to the store and returns them as a map. Control runs from run() through
 * ask() and parse() to write(), or to decode_failed() when the JSON cannot be decoded. Entities
 * are written first because relationships refer to them by name, and the ids the store returned
 * are kept in a name map that lives for one call. Failures are caught at several depths: a bad
 * item costs that item, while a failed call or an unusable reply gives nullopt. Values follow
 * Python's rules for truth, length, iteration and equality, and failures carry Python's wording.
 */
#include "plugins/rag/docmill/graph/extraction.hpp"

#include <functional>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::graph {

using common::Value;
namespace pg = common::pg;
namespace text = common::text;

namespace {

// ---- the reply's values as the extraction treats them ------------------------------

std::string printed(const Value &v) { return common::py_str(v); }

// len(value).
int64_t length_of(const Value &v) {
    if (v.is_array() || v.is_object()) return static_cast<int64_t>(v.size());
    if (v.is_string()) return static_cast<int64_t>(text::cp_len(v.get_ref<const std::string &>()));
    // Numbers, booleans and null end up here, so a reply such as {"entities": 5} fails before
    // anything is written.
    throw common::TypeError("object of type '" + kind_of(v) + "' has no len()");
}

// The items a for-loop over the value meets: a list's items, a text's
// characters, a map's keys. A list's items are visited in place.
void for_each_item(Value &v, const std::function<void(Value &)> &fn) {
    if (v.is_array()) {
        for (Value &item : v) fn(item);
        return;
    }
    // Each character is handed over as a temporary, so a change made by the callback does not
    // reach the text.
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        for (size_t pos = 0; pos < s.size();) {
            size_t start = pos;
            text::next_cp(s, pos);
            Value ch = s.substr(start, pos - start);
            fn(ch);
        }
        return;
    }
    // The keys are copied first and the callback gets copies, so the map is neither changed nor
    // walked while the callback runs.
    if (v.is_object()) {
        std::vector<std::string> keys;
        for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
        for (const auto &k : keys) {
            Value key = k;
            fn(key);
        }
        return;
    }
    throw common::TypeError("'" + kind_of(v) + "' object is not iterable");
}

// value[0] of a value already known to have a length above zero.
Value first_item(const Value &v) {
    if (v.is_array()) return v[0];
    if (v.is_string()) {
        const std::string &s = v.get_ref<const std::string &>();
        size_t pos = 0;
        text::next_cp(s, pos);
        // Cuts after a whole code point, not a byte, so a Korean first letter stays valid UTF-8.
        return s.substr(0, pos);
    }
    throw common::KeyError("0");  // a map has no item 0
}

// item.get(key): the member or null; an item that is not a map fails.
Value get(const Value &item, const char *key) {
    if (!item.is_object()) throw common::TypeError("'" + kind_of(item) + "' object has no attribute 'get'");
    return common::get_or(item, key, nullptr);
}

Value list_field(const Value &reply, const char *key) {
    if (!reply.is_object()) throw common::TypeError("'" + kind_of(reply) + "' object has no attribute 'get'");
    return common::get_or(reply, key, Value::array());
}

// Booleans count as numbers here because Python treats True as 1 when it compares dict keys.
bool is_number(const Value &v) { return v.is_number() || v.is_boolean() || common::is_big_integer(v); }

// Python's == between two hashable reply values (True == 1 == 1.0).
bool same_key(const Value &a, const Value &b) {
    if (is_number(a) && is_number(b)) {
        // A big integer matches another big integer with the same digits and nothing else; it is
        // not converted, which would lose digits.
        if (common::is_big_integer(a) || common::is_big_integer(b))
            return common::is_big_integer(a) && common::is_big_integer(b) &&
                   common::big_integer_digits(a) == common::big_integer_digits(b);
        // Both sides are brought to one type so that they compare by value: an entity named 1 is
        // found by a relationship that says 1.0 or true, but not by the text "1".
        auto as_long_double = [](const Value &v) -> long double {
            if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
            if (v.is_number_integer()) return static_cast<long double>(v.get<int64_t>());
            if (v.is_number_unsigned()) return static_cast<long double>(v.get<uint64_t>());
            return v.get<double>();
        };
        return as_long_double(a) == as_long_double(b);
    }
    if (a.is_string() && b.is_string()) return a.get_ref<const std::string &>() == b.get_ref<const std::string &>();
    return a.is_null() && b.is_null();
}

// The entity name map of one call: names exactly as written, Python dict rules.
class NameMap {
  public:
    // A linear scan, since names of different types can be equal. The pointer leads into entries_
    // and may dangle after a later set(), so use it before the map changes.
    const int64_t *find(const Value &name) const {
        hashable(name);
        for (const auto &[k, id] : entries_)
            if (same_key(k, name)) return &id;
        return nullptr;
    }
    void set(const Value &name, int64_t id) {
        hashable(name);
        for (auto &[k, v] : entries_)
            if (same_key(k, name)) {
                // A repeated name keeps its first key and takes the newest id, so relationships
                // link to the entity written last under that name.
                v = id;
                return;
            }
        entries_.emplace_back(name, id);
    }

  private:
    // Called before the scan, so a list or map used as a name throws even when the map is empty.
    static void hashable(const Value &v) {
        if (v.is_array() || v.is_object()) throw common::TypeError("unhashable type: '" + kind_of(v) + "'");
    }
    std::vector<std::pair<Value, int64_t>> entries_;
};

// ---- one call -----------------------------------------------------------------------

class Extraction {
  public:
    // Keeps references to the model and the call, so both must outlive this object. The store may
    // be null.
    Extraction(ExtractionModel &model, ExtractionStore *store, const ExtractionCall &call)
        : model_(model), store_(store), call_(call) {}

    // The outermost catch. It receives what the inner ones do not cover: a bad entity type list, a
    // failing open() and a reply without a length.
    std::optional<Value> run() {
        try {
            return ask();
        } catch (const std::exception &e) {
            logger().info("엔티티 추출 실패: " + std::string(e.what()));
            return std::nullopt;
        }
    }

  private:
    // A new source list: the chunk id when there is one, then the document's name.
    std::vector<std::string> sources() const {
        std::vector<std::string> out;
        // An empty chunk id is left out, but an empty document name is kept as long as one was
        // given. With chunk id "a_chunk_0" and name "a" the list is ["a_chunk_0", "a"].
        if (call_.chunk_id && !call_.chunk_id->empty()) out.push_back(*call_.chunk_id);
        if (call_.document_name) out.push_back(*call_.document_name);
        return out;
    }

    Value source_list() const {
        Value out = Value::array();
        for (auto &s : sources()) out.push_back(std::move(s));
        return out;
    }

    // Changes the items in place and replaces any source_documents the model supplied. An item
    // that is not a map throws, and the caller then answers nullopt for the whole reply.
    void label_entities(Value &entities) const {
        for_each_item(entities, [&](Value &item) {
            if (!item.is_object())
                throw common::TypeError("'" + kind_of(item) + "' object does not support item assignment");
            item["source_documents"] = source_list();
        });
    }

    static Value success(Value entities, Value relationships) {
        Value out = Value::object();
        out["entities"] = std::move(entities);
        out["relationships"] = std::move(relationships);
        return out;
    }

    std::optional<Value> ask() {
        // Checked before the model is opened, so a bad type list costs no model call.
        if (call_.entity_types_error) throw common::TypeError(*call_.entity_types_error);
        Value messages = Value::array();
        messages.push_back({{"role", "user"}, {"content", extraction_prompt(call_.text, call_.entity_types)}});
        logger().info("[GraphRAG] AIProvider 호출 시작...");
        // open() runs ahead of call(), and outside the inner try: a failure to open is reported by
        // run() and not as a failed API call.
        logger().info("[GraphRAG] 시스템 기본 모델 사용: " + model_.open());

        ModelReply reply;
        bool ok = false;
        std::string failure;
        // The call has its own catch so that a failing model ends in nullopt here, with both an
        // info and an error line, and does not reach run().
        try {
            reply = model_.call(messages, 4000);
            ok = true;
            logger().info("[GraphRAG] AI 응답 상태: 성공");
        } catch (const std::exception &e) {
            failure = e.what();
            logger().info("[GraphRAG] AI 응답 상태: 실패 - " + failure);
        }
        if (!ok) {
            logger().error("[GraphRAG] API 호출 실패: " + failure);
            return std::nullopt;
        }

        // Texts are measured in code points, as Python's len does; other replies bring their own
        // length. A reply with neither throws past the parsing catch below, straight to run().
        int64_t length = 0;
        if (reply.kind == ModelReply::Kind::text)
            length = static_cast<int64_t>(text::cp_len(reply.text));
        else if (reply.length)
            length = *reply.length;
        else
            throw common::TypeError("object of type '" + reply.type_name + "' has no len()");
        logger().info("[GraphRAG] AI 응답 길이: " + std::to_string(length) + " chars");

        // Kept apart from the call's catch so that trouble in reading or writing the reply is
        // logged as a parsing error.
        try {
            return parse(reply, length);
        } catch (const std::exception &e) {
            logger().info("[GraphRAG] 예상치 못한 파싱 오류: " + std::string(e.what()));
            return std::nullopt;
        }
    }

    std::optional<Value> parse(const ModelReply &reply, int64_t length) {
        const bool is_text = reply.kind == ModelReply::Kind::text;
        // An empty reply of any kind counts as too short; a non-empty one that is not text fails
        // at the next check instead.
        if (is_text ? reply.text.empty() : !reply.truthy) {
            too_short(length);
            return std::nullopt;
        }
        if (!is_text) throw common::TypeError("'" + reply.type_name + "' object has no attribute 'strip'");
        const std::string &response = reply.text;
        // The test uses the stripped text but the log shows the full length: "{}" among 40 spaces
        // is refused and logged with length 42.
        if (text::cp_len(text::strip(response)) < 10) {
            too_short(length);
            return std::nullopt;
        }

        // Byte offsets, used for the cut below. start and end are the same places in code points
        // and serve the log and the range test.
        size_t first_open = response.find('{');
        size_t last_close = response.rfind('}');
        int64_t start =
            first_open == std::string::npos ? -1 : static_cast<int64_t>(text::cp_index(response, first_open));
        int64_t end =
            last_close == std::string::npos ? 0 : static_cast<int64_t>(text::cp_index(response, last_close)) + 1;
        logger().info("[GraphRAG] JSON 파싱 시도 - start: " + std::to_string(start) + ", end: " + std::to_string(end));
        // A missing closing brace leaves end at 0, which cannot exceed a valid start. For "} {"
        // start is 2 and end is 1, so the reply is refused as well.
        if (start < 0 || end <= start) {
            logger().error("[GraphRAG] 응답에서 JSON을 찾을 수 없음");
            return std::nullopt;
        }
        // Taking everything from the first opening to the last closing brace drops code fences and
        // remarks around the JSON.
        std::string json_str = response.substr(first_open, last_close + 1 - first_open);
        logger().info("[GraphRAG] 추출된 JSON 문자열: " + text::cp_slice(json_str, 0, 300) + "...");

        // Counts braces inside quoted texts too, so a description holding a lone brace also upsets
        // the balance.
        int64_t opening = 0, closing = 0;
        for (char c : json_str) {
            opening += c == '{';
            closing += c == '}';
        }
        if (opening != closing) {
            logger().info("[GraphRAG] JSON 괄호 불일치 - 열기: " + std::to_string(opening) +
                          ", 닫기: " + std::to_string(closing));
            int64_t missing = opening - closing;
            // With three opening and two closing braces, one is appended at the end. Surplus
            // closing braces are merely logged, and square brackets are not repaired.
            if (missing > 0) {
                json_str.append(static_cast<size_t>(missing), '}');
                logger().info("[GraphRAG] JSON 복구 시도 - " + std::to_string(missing) + "개 닫는 괄호 추가");
            }
        }

        Value parsed;
        // A ValueError leads to the second attempt; other exceptions go on to the catch in ask().
        try {
            parsed = common::loads(json_str, {.exact_integers = true, .carry_surrogates = true});
        } catch (const common::ValueError &e) {
            return decode_failed(response, e.what());
        }
        return write(parsed);
    }

    void too_short(int64_t length) {
        logger().info("[GraphRAG] AI 응답이 비어있거나 너무 짧음 (길이: " + std::to_string(length) + ")");
    }

    // Retries with the reply from its very beginning to its last closing brace, without the braces
    // parse() added. This helps when the added brace did the damage: {"entities": [], "note": "{"}
    // counts two against one, gets a surplus brace and fails, yet decodes as it was. On this path
    // the entities are labelled and returned, but nothing is written to the store.
    std::optional<Value> decode_failed(const std::string &response, const std::string &message) {
        logger().info("[GraphRAG] JSON 파싱 실패: " + message);
        logger().info("[GraphRAG] 파싱 실패한 텍스트 (처음 500자): " + text::cp_slice(response, 0, 500));
        try {
            size_t last_close = response.rfind('}');
            if (last_close == std::string::npos) return std::nullopt;
            std::string fixed_json = response.substr(0, last_close + 1);
            logger().info("[GraphRAG] JSON 복구 재시도 중...");
            Value repaired = common::loads(fixed_json, {.exact_integers = true, .carry_surrogates = true});
            Value entities = list_field(repaired, "entities");
            Value relationships = list_field(repaired, "relationships");
            logger().info("[GraphRAG] JSON 복구 성공: 엔티티 " + std::to_string(length_of(entities)) + "개, 관계 " +
                          std::to_string(length_of(relationships)) + "개");
            label_entities(entities);
            return success(std::move(entities), std::move(relationships));
        } catch (const std::exception &) {
            return std::nullopt;  // the retry is silent: the decode lines said why
        }
    }

    // Missing lists count as empty. Both lengths are taken before the first write, so a field of a
    // type without a length fails the reply while the store is still untouched.
    std::optional<Value> write(const Value &parsed) {
        Value entities = list_field(parsed, "entities");
        Value relationships = list_field(parsed, "relationships");
        const int64_t entity_count = length_of(entities);
        const int64_t relationship_count = length_of(relationships);
        logger().info("[GraphRAG] 파싱된 엔티티 수: " + std::to_string(entity_count));
        logger().info("[GraphRAG] 파싱된 관계 수: " + std::to_string(relationship_count));
        // More than a log line: first_item throws for a non-empty map, which ends the reply here,
        // before any write.
        if (entity_count > 0) logger().info("[GraphRAG] 첫 번째 엔티티 예시: " + printed(first_item(entities)));
        if (relationship_count > 0)
            logger().info("[GraphRAG] 첫 번째 관계 예시: " + printed(first_item(relationships)));

        // Filled by the entity pass and read by the relationship pass, so the two loops must stay
        // in this order. Names from earlier calls are not known here.
        NameMap ids;
        for_each_item(entities, [&](Value &item) {
            // The catch sits inside the loop so that one bad item is logged and the rest are still
            // written.
            try {
                write_entity(item, ids);
            } catch (const std::exception &e) {
                logger().info("[GraphRAG] 엔티티 추가 실패: " + printed(item) + ", 오류: " + e.what());
            }
        });
        for_each_item(relationships, [&](Value &item) {
            try {
                write_relationship(item, ids);
            } catch (const std::exception &e) {
                logger().info("[GraphRAG] 관계 추가 실패: " + printed(item) + ", 오류: " + e.what());
            }
        });
        logger().info("[GraphRAG] Graph 추출 완료: 총 엔티티 " + std::to_string(entity_count) + "개, 관계 " +
                      std::to_string(relationship_count) + "개");
        // Done after the writes, so the failure lines above show the items as the model gave them.
        // The returned lists, like the logged counts, include items that were skipped or failed to
        // be written.
        label_entities(entities);
        return success(std::move(entities), std::move(relationships));
    }

    void write_entity(const Value &item, NameMap &ids) {
        Value name = get(item, "name");
        // Null, an empty text and zero all count as no name. Such an item is skipped, which is not
        // an exception.
        if (!common::truthy(name)) {
            logger().error("[GraphRAG] 엔티티 이름이 없어 건너뜀: " + printed(item));
            return;
        }
        EntityWrite w;
        w.source_docs = sources();
        // Without a store each named entity fails here and is logged, ids stays empty, and the
        // call can still return what was extracted.
        if (!store_) throw common::TypeError("'NoneType' object has no attribute 'add_entity'");
        w.name = param_of(name);
        w.entity_type = param_of(get(item, "type"));
        w.description = param_of(get(item, "description"));
        w.user_id = call_.user_id;
        std::optional<int64_t> id = store_->add_entity(w);
        // When the store gives no id the name stays unknown, and relationships that use it are
        // reported as missing an entity.
        if (id) ids.set(name, *id);
    }

    void write_relationship(const Value &item, NameMap &ids) {
        Value source = get(item, "source");
        // Accepts "from" and "to" as other spellings, used when "source" or "target" is absent or
        // false.
        if (!common::truthy(source)) source = get(item, "from");
        Value target = get(item, "target");
        if (!common::truthy(target)) target = get(item, "to");
        if (!common::truthy(source) || !common::truthy(target)) {
            logger().error("[GraphRAG] 관계의 source 또는 target이 없어 건너뜀: " + printed(item));
            return;
        }
        const int64_t *source_id = ids.find(source);
        // The target is looked up only once the source is found; the second lookup below lets the
        // log name both ends when both are missing.
        const int64_t *target_id = source_id ? ids.find(target) : nullptr;
        if (!source_id || !target_id) {
            Value missing = Value::array();
            if (!source_id) missing.push_back(source);
            if (!ids.find(target)) missing.push_back(target);
            logger().error("[GraphRAG] 관계 추가 실패 - 찾을 수 없는 엔티티: " + printed(missing) +
                           ", 관계: " + printed(item));
            return;
        }
        RelationshipWrite w;
        w.source_entity_id = *source_id;
        w.target_entity_id = *target_id;
        // The default applies when the key is absent. A type present as null is passed on as null,
        // and the same holds for weight, whose default is 1.
        w.rel_type = item.contains("type") ? param_of(item["type"]) : pg::Param(pg::Text("RELATED_TO"));
        w.description = param_of(get(item, "description"));
        w.weight = item.contains("weight") ? param_of(item["weight"]) : pg::Param(int64_t{1});
        w.source_docs = sources();
        w.user_id = call_.user_id;
        if (!store_) throw common::TypeError("'NoneType' object has no attribute 'add_relationship'");
        store_->add_relationship(w);
    }

    ExtractionModel &model_;
    // May be null. It is tested at the writes and not up front, so the model is asked either way.
    ExtractionStore *store_;
    const ExtractionCall &call_;
};

}  // namespace

std::optional<int64_t> StoreWrites::add_entity(const EntityWrite &entity) {
    return graph::add_entity(port_, entity, std::nullopt);
}

void StoreWrites::add_relationship(const RelationshipWrite &relationship) {
    graph::add_relationship(port_, relationship, std::nullopt);
}

// The order matters: floats are tested before the general number test, which would also accept
// them, and what is left at the end is a map.
std::string kind_of(const Value &v) {
    if (v.is_null()) return "NoneType";
    if (v.is_boolean()) return "bool";
    if (v.is_number_float()) return "float";
    if (v.is_number() || common::is_big_integer(v)) return "int";
    if (v.is_string()) return "str";
    if (v.is_array()) return "list";
    return "dict";
}

pg::Param param_of(const Value &v) {
    if (v.is_null()) return pg::Null{};
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
        return pg::Numeric{std::to_string(u)};
    }
    if (v.is_number_float()) return v.get<double>();
    if (v.is_string()) return pg::Text(v.get<std::string>());
    // Sent as its decimal digits, so an integer too large for 64 bits keeps its exact value.
    if (common::is_big_integer(v)) return pg::Numeric{common::big_integer_digits(v)};
    // Converts element by element, so nested lists become nested arrays and a map inside a list
    // becomes the same marker as below.
    if (v.is_array()) {
        std::vector<pg::Param> items;
        for (const Value &item : v) items.push_back(param_of(item));
        return pg::array_param(items);
    }
    // A map does not throw here; it becomes a marker that carries Python's type name.
    return pg::Unadaptable{"dict"};
}

// The key names shown to the model are the ones write() and its helpers read, so rename them in
// both places. The allowed types are a request to the model: write_entity and write_relationship
// pass on whatever type comes back.
std::string extraction_prompt(const std::string &chunk, const std::vector<std::string> &entity_types) {
    std::string p;
    p += "\n당신은 텍스트 분석 전문가입니다. 다음 텍스트에서 엔티티와 관계를 추출하여 지식 그래프를 구성해야 합니다.\n";
    p += "\n**중요 지침:**\n";
    p += "1. 반드시 유효한 JSON 형식으로만 응답하세요\n";
    p += "2. 모든 괄호와 쉼표를 정확히 맞춰주세요\n";
    p += "3. 빈 배열이라도 반드시 JSON 구조를 유지하세요\n";
    p += "4. 텍스트에서 명시적으로 언급된 엔티티만 추출하세요\n";
    // Types "A" and "B" appear as "A, B"; an empty list leaves the line without any type.
    p += "\n**허용된 엔티티 유형:** " + text::join(entity_types, ", ") + "\n";
    p += std::string("**허용된 관계 유형:** ") + RELATIONSHIP_TYPES + "\n";
    // The chunk's line carries a line feed of its own before the closing fence's.
    p += "\n**분석할 텍스트:**\n```\n" + chunk + "\n\n```\n";
    p += "\n**응답 형식 (정확히 이 구조를 따르세요):**\n";
    p += "```json\n{\n"
         "    \"entities\": [\n"
         "        {\n"
         "            \"name\": \"구체적인 엔티티명\",\n"
         "            \"type\": \"허용된 유형 중 하나\",\n"
         "            \"description\": \"간단한 설명\"\n"
         "        }\n"
         "    ],\n"
         "    \"relationships\": [\n"
         "        {\n"
         "            \"source\": \"소스 엔티티명\",\n"
         "            \"target\": \"타겟 엔티티명\",\n"
         "            \"type\": \"허용된 관계 유형 중 하나\",\n"
         "            \"description\": \"관계에 대한 설명\",\n"
         "            \"weight\": 1.0\n"
         "        }\n"
         "    ]\n"
         "}\n```\n";
    // This empty form is longer than the ten characters parse() asks for, so it gives a result
    // with two empty lists, not nullopt.
    p += "\n엔티티나 관계를 찾을 수 없다면 빈 배열로 응답하세요:\n";
    p += "```json\n{\n"
         "    \"entities\": [],\n"
         "    \"relationships\": []\n"
         "}\n```\n";
    p += "\n지금 JSON으로만 응답하세요:";
    return p;
}

// Builds a new Extraction for each call, so no names or ids carry over from one chunk to the next.
std::optional<Value> extract_entities_and_relationships(ExtractionModel &model, ExtractionStore *store,
                                                        const ExtractionCall &call) {
    return Extraction(model, store, call).run();
}

}  // namespace docmill::graph
