/*
 * Turns the text of one JSON message into a typed Request, or into a text that tells the first
 * fault met. read_valid walks the outer object, sets its "type" aside and collects the other
 * members; payload then picks a record reader by the position of that type in kRequestTypes. A
 * record reader gives its static field table to read_record, which has the as_ functions check and
 * convert the values; lists of records go through as_list and back into read_record. The last
 * functions work on a finished Request or on plain text.
 */
#include "apps/desktop/requests/request.hpp"

#include <functional>
#include <span>

#include "base/text.hpp"

namespace ondrix::ipc {

namespace {

using wire::Member;
using wire::Node;
using Kind = Node::Kind;

template <class T>
using Read = Result<T, std::string>;

std::string invalid_type(const Node& n, std::string_view expected) {
  return "invalid type: " + wire::describe(n) + ", expected " + std::string(expected);
}

Read<std::string> as_text(const Node& n) {
  if (n.kind != Kind::string) return Err{invalid_type(n, "a string")};
  return n.text;
}

Read<std::optional<std::string>> as_text_or_null(const Node& n) {
  if (n.kind == Kind::null) return std::optional<std::string>();
  if (n.kind != Kind::string) return Err{invalid_type(n, "a string")};
  return std::optional<std::string>(n.text);
}

// Null is refused here, unlike in as_text_or_null: a sender must leave the key out to keep a
// flag's default.
Read<bool> as_flag(const Node& n) {
  if (n.kind != Kind::boolean) return Err{invalid_type(n, "a boolean")};
  return n.boolean;
}

Read<std::optional<std::uint64_t>> as_size(const Node& n) {
  if (n.kind == Kind::null) return std::optional<std::uint64_t>();
  if (n.kind == Kind::unsigned_integer) return std::optional<std::uint64_t>(n.unsigned_value);
  // A negative integer is a number out of range, not a wrong type, so it gets its own message: -1
  // gives "invalid value: integer `-1`, expected u64".
  if (n.kind == Kind::negative_integer)
    return Err{"invalid value: integer `" + std::to_string(n.negative_value) + "`, expected u64"};
  return Err{invalid_type(n, "u64")};
}

Read<CookieMap> as_cookies(const Node& n) {
  if (n.kind != Kind::object) return Err{invalid_type(n, "a map")};
  CookieMap map;
  for (const auto& [origin, value] : n.members) {
    auto text = as_text(value);
    if (!text) return Err{std::move(text).error()};
    map[origin] = std::move(text).value();  // a repeated origin keeps its later value
  }
  return map;
}

// Keeps the order of the pairs and any repeated names. Only the shape is checked: each pair must
// be an array of exactly two strings, and the first that is not refuses the list.
Read<HeaderList> as_headers(const Node& n) {
  if (n.kind != Kind::array) return Err{invalid_type(n, "a sequence")};
  HeaderList list;
  for (const Node& pair : n.items) {
    if (pair.kind != Kind::array) return Err{invalid_type(pair, "a tuple of size 2")};
    if (pair.items.size() != 2)
      return Err{"invalid length " + std::to_string(pair.items.size()) + ", expected a tuple of size 2"};
    auto name = as_text(pair.items[0]);
    if (!name) return Err{std::move(name).error()};
    auto value = as_text(pair.items[1]);
    if (!value) return Err{std::move(value).error()};
    list.emplace_back(std::move(name).value(), std::move(value).value());
  }
  return list;
}

// One key of a record: its name, whether a request without it is refused, and how its
// value is stored.
template <class R>
struct Field {
  std::string_view key;
  // Concerns the key's presence only: a required text may be empty, and so may a required list.
  bool required;
  std::function<Result<void, std::string>(const Node&, R&)> set;
};

// Leaves `out` untouched on a fault. T is deduced from both arguments, so a field whose type
// differs from what its reader yields does not compile, such as an optional text read with
// as_text.
template <class R, class T>
Result<void, std::string> store(Read<T> value, T& out) {
  if (!value) return Err{std::move(value).error()};
  out = std::move(value).value();
  return {};
}

// Walks the members in order: a record key met twice is a fault, other keys are
// ignored; then a missing required key is a fault.
template <class R>
Read<R> read_record(const std::vector<Member>& members, std::span<const Field<R>> fields) {
  // Starts from the record's defaults, which is what a key that is not sent leaves in place.
  R record;
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, node] : members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key) continue;
      // Tested before the value is read, so the second value is never looked at; a bad first value
      // has already ended the walk with its own message.
      if (seen[i]) return Err{"duplicate field `" + key + "`"};
      seen[i] = true;
      if (auto set = fields[i].set(node, record); !set) return Err{std::move(set).error()};
      break;
    }
  }
  // Runs after the walk, so a bad value anywhere in the record is reported ahead of a missing key.
  // Of several missing keys, the first in table order is named.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].required) return Err{"missing field `" + std::string(fields[i].key) + "`"};
  }
  return record;
}

// Makes one table row. The lambda captures nothing, so `reader` must be a function that can be
// named at file level and takes just the node; as_links, as_detected and as_add_items exist to
// give as_list that shape.
#define ONDRIX_FIELD(R, key, required, member, reader) \
  Field<R> { key, required, [](const Node& n, R& r) { return store<R>(reader(n), r.member); } }

// Reads an array of records with `read`, in order, and stops at the first bad element, so no
// partial list gets out. `record_name` serves the message alone: a number among the links is
// answered with "expected struct Link".
template <class R>
Read<std::vector<R>> as_list(const Node& n, std::string_view record_name, Read<R> (*read)(const std::vector<Member>&)) {
  if (n.kind != Kind::array) return Err{invalid_type(n, "a sequence")};
  std::vector<R> list;
  list.reserve(n.items.size());
  for (const Node& element : n.items) {
    if (element.kind != Kind::object) return Err{invalid_type(element, "struct " + std::string(record_name))};
    auto record = read(element.members);
    if (!record) return Err{std::move(record).error()};
    list.push_back(std::move(record).value());
  }
  return list;
}

// The table is built on the first call and shared by later ones, as in the other record readers.
// Naming the record type in the call to read_record is needed: the array could not be deduced as a
// span.
Read<Capture> read_capture(const std::vector<Member>& members) {
  static const Field<Capture> fields[] = {
      ONDRIX_FIELD(Capture, "url", true, url, as_text),
      ONDRIX_FIELD(Capture, "forced", false, forced, as_flag),
      ONDRIX_FIELD(Capture, "kind", false, kind, as_text_or_null),
      ONDRIX_FIELD(Capture, "title", false, title, as_text_or_null),
      ONDRIX_FIELD(Capture, "referrer", false, referrer, as_text_or_null),
      ONDRIX_FIELD(Capture, "cookies", false, cookies, as_text_or_null),
      ONDRIX_FIELD(Capture, "userAgent", false, user_agent, as_text_or_null),
      ONDRIX_FIELD(Capture, "filename", false, filename, as_text_or_null),
      ONDRIX_FIELD(Capture, "size", false, size, as_size),
      ONDRIX_FIELD(Capture, "mime", false, mime, as_text_or_null),
  };
  return read_record<Capture>(members, fields);
}

Read<Link> read_link(const std::vector<Member>& members) {
  static const Field<Link> fields[] = {
      ONDRIX_FIELD(Link, "url", true, url, as_text),
      ONDRIX_FIELD(Link, "text", false, text, as_text),
  };
  return read_record<Link>(members, fields);
}

Read<std::vector<Link>> as_links(const Node& n) { return as_list<Link>(n, "Link", read_link); }

// "links" must be present, but an empty array passes. Cookies come as a map by origin here, while
// a Capture carries a single text.
Read<LinkBatch> read_link_batch(const std::vector<Member>& members) {
  static const Field<LinkBatch> fields[] = {
      ONDRIX_FIELD(LinkBatch, "pageUrl", false, page_url, as_text_or_null),
      ONDRIX_FIELD(LinkBatch, "userAgent", false, user_agent, as_text_or_null),
      ONDRIX_FIELD(LinkBatch, "cookies", false, cookies, as_cookies),
      ONDRIX_FIELD(LinkBatch, "links", true, links, as_links),
  };
  return read_record<LinkBatch>(members, fields);
}

// These are the keys that CliArgs::to_json writes, so its output is accepted once a "type" is
// added. The underscores in the names matter: "queueOnly" would be ignored as an unknown key.
Read<main::CliArgs> read_cli(const std::vector<Member>& members) {
  static const Field<main::CliArgs> fields[] = {
      ONDRIX_FIELD(main::CliArgs, "url", false, url, as_text_or_null),
      ONDRIX_FIELD(main::CliArgs, "dir", false, dir, as_text_or_null),
      ONDRIX_FIELD(main::CliArgs, "filename", false, filename, as_text_or_null),
      ONDRIX_FIELD(main::CliArgs, "silent", false, silent, as_flag),
      ONDRIX_FIELD(main::CliArgs, "queue_only", false, queue_only, as_flag),
      ONDRIX_FIELD(main::CliArgs, "start_queue", false, start_queue, as_flag),
      ONDRIX_FIELD(main::CliArgs, "minimized", false, minimized, as_flag),
  };
  return read_record<main::CliArgs>(members, fields);
}

Read<PageRequest> read_page(const std::vector<Member>& members) {
  static const Field<PageRequest> fields[] = {
      ONDRIX_FIELD(PageRequest, "url", true, url, as_text),
      ONDRIX_FIELD(PageRequest, "title", false, title, as_text_or_null),
      ONDRIX_FIELD(PageRequest, "cookies", false, cookies, as_text_or_null),
      ONDRIX_FIELD(PageRequest, "userAgent", false, user_agent, as_text_or_null),
      ONDRIX_FIELD(PageRequest, "playlist", false, playlist, as_flag),
  };
  return read_record<PageRequest>(members, fields);
}

// "kind" is required and may not be null here, though a Capture and an AddItem may go without it.
Read<Detected> read_detected(const std::vector<Member>& members) {
  static const Field<Detected> fields[] = {
      ONDRIX_FIELD(Detected, "url", true, url, as_text),
      ONDRIX_FIELD(Detected, "kind", true, kind, as_text),
      ONDRIX_FIELD(Detected, "size", false, size, as_size),
      ONDRIX_FIELD(Detected, "mime", false, mime, as_text_or_null),
  };
  return read_record<Detected>(members, fields);
}

Read<std::vector<Detected>> as_detected(const Node& n) { return as_list<Detected>(n, "Detected", read_detected); }

// A fault in a single detected entry refuses the whole request, since as_detected passes the
// message up unchanged.
Read<OptionsRequest> read_options(const std::vector<Member>& members) {
  static const Field<OptionsRequest> fields[] = {
      ONDRIX_FIELD(OptionsRequest, "pageUrl", true, page_url, as_text),
      ONDRIX_FIELD(OptionsRequest, "title", false, title, as_text_or_null),
      ONDRIX_FIELD(OptionsRequest, "userAgent", false, user_agent, as_text_or_null),
      ONDRIX_FIELD(OptionsRequest, "cookies", false, cookies, as_cookies),
      ONDRIX_FIELD(OptionsRequest, "detected", false, detected, as_detected),
      ONDRIX_FIELD(OptionsRequest, "deep", false, deep, as_flag),
  };
  return read_record<OptionsRequest>(members, fields);
}

Read<AddItem> read_add_item(const std::vector<Member>& members) {
  static const Field<AddItem> fields[] = {
      ONDRIX_FIELD(AddItem, "url", true, url, as_text),
      ONDRIX_FIELD(AddItem, "kind", false, kind, as_text_or_null),
      ONDRIX_FIELD(AddItem, "audioUrl", false, audio_url, as_text_or_null),
      ONDRIX_FIELD(AddItem, "filename", false, filename, as_text_or_null),
      ONDRIX_FIELD(AddItem, "headers", false, headers, as_headers),
      ONDRIX_FIELD(AddItem, "quality", false, quality, as_text_or_null),
  };
  return read_record<AddItem>(members, fields);
}

Read<std::vector<AddItem>> as_add_items(const Node& n) { return as_list<AddItem>(n, "AddItem", read_add_item); }

// Three levels deep: the request, its items, and each item's header pairs. A new key for an item
// belongs in read_add_item; one for the whole request belongs here.
Read<AddRequest> read_add(const std::vector<Member>& members) {
  static const Field<AddRequest> fields[] = {
      ONDRIX_FIELD(AddRequest, "items", true, items, as_add_items),
      ONDRIX_FIELD(AddRequest, "queue", false, queue, as_flag),
      ONDRIX_FIELD(AddRequest, "dir", false, dir, as_text_or_null),
  };
  return read_record<AddRequest>(members, fields);
}

#undef ONDRIX_FIELD

template <class R>
Read<Request> wrap(Read<R> record) {
  if (!record) return Err{std::move(record).error()};
  return Request(std::move(record).value());
}

// `tag` is a position in kRequestTypes, so the cases must follow that list's order; a type added
// to the list without a case here would be read as PickFolder. Members are ignored for the types
// without a payload. A BasketRequest takes them over unread, repeated keys included, which is why
// they are passed by value.
Read<Request> payload(std::size_t tag, std::vector<Member> members) {
  switch (tag) {
    case 0: return Request(Hello{});
    case 1: return Request(Show{});
    case 2: return wrap(read_capture(members));
    case 3: return wrap(read_link_batch(members));
    case 4: return wrap(read_cli(members));
    case 5: return wrap(read_page(members));
    case 6: return wrap(read_options(members));
    case 7: return wrap(read_add(members));
    case 8: return Request(BasketRequest{std::move(members)});
    default: return Request(PickFolder{});
  }
}

// Lists every known type in table order, each in backquotes with a comma between: two types a and
// b would end the text with "`a`, `b`".
std::string unknown_variant(std::string_view value) {
  std::string text = "unknown variant `" + std::string(value) + "`, expected one of ";
  bool first = true;
  for (std::string_view t : kRequestTypes) {
    text += (first ? "`" : ", `") + std::string(t) + "`";
    first = false;
  }
  return text;
}

Read<Request> read_valid(std::string_view text) {
  wire::Reader r(text);
  int c = r.peek();
  if (c == -1) return Err{r.fault("EOF while parsing a value")};
  // The value is still read to its end, so broken JSON is reported as such, and only a well-formed
  // number, text or list gets the message about its type.
  if (c != '{') {
    auto v = r.value(1);
    if (!v) return Err{std::move(v).error()};
    return Err{r.fault_after(invalid_type(*v, "internally tagged enum Request"))};
  }
  r.advance();
  // Members are held back until the object closes because "type" may come last, and without it
  // nobody knows which record they belong to.
  std::vector<Member> members;
  std::optional<std::size_t> tag;
  // An empty object has to bypass the loop, which begins by demanding a key; it then fails below
  // for want of a "type".
  if (r.peek() == '}') {
    r.advance();
  } else {
    for (;;) {
      auto key = r.key();
      if (!key) return Err{std::move(key).error()};
      const bool is_tag = *key == "type";
      // The tag is set only once a type has been recognised, and an unrecognised one returns at
      // once, so a set tag here means a second "type" key.
      if (is_tag && tag) return Err{r.fault_after("duplicate field `type`")};
      if (auto colon = r.colon(); !colon) return Err{std::move(colon).error()};
      auto v = r.value(2);
      if (!v) return Err{std::move(v).error()};
      if (is_tag) {
        if (v->kind != Kind::string) return Err{r.fault_after(invalid_type(*v, "variant identifier"))};
        for (std::size_t i = 0; i < std::size(kRequestTypes); ++i) {
          if (kRequestTypes[i] == v->text) tag = i;
        }
        if (!tag) return Err{r.fault_after(unknown_variant(v->text))};
      } else {
        members.push_back(Member{std::move(key).value(), std::move(v).value()});
      }
      // True means the brace was met and the object is finished; false means another member
      // follows.
      auto closed = r.after_element('}', "EOF while parsing an object");
      if (!closed) return Err{std::move(closed).error()};
      if (*closed) break;
    }
  }
  if (!tag) return Err{r.fault_after("missing field `type`")};
  // Comes before the check for trailing text, so a fault in the record wins over leftovers after
  // the closing brace.
  auto request = payload(*tag, std::move(members));
  if (!request) return Err{std::move(request).error()};
  if (auto end = r.end(); !end) return Err{std::move(end).error()};
  return request;
}

}  // namespace

// Invalid UTF-8 does not refuse a request: the text is decoded lossily and then read like any
// other. Valid text is read in place, without a copy.
Result<Request, std::string> read_request(std::string_view text) {
  if (text::is_valid_utf8(text)) return read_valid(text);
  const std::string decoded = text::decode_lossy(text);
  return read_valid(decoded);
}

// Looks for C0 controls (tab and line breaks among them), DEL and the C1 range. U+0085 is C2 85
// and counts; a no-break space, C2 A0, does not, and neither does a C2 that ends the text.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080-U+009F are C2 80 - C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Looks just at the fields that name a folder or a file; absent ones pass. Request types without
// such a field give false, so a new type that carries a path needs a branch here.
bool path_has_control_character(const Request& request) {
  const auto bad = [](const std::optional<std::string>& text) { return text && has_control_character(*text); };
  if (const auto* add = std::get_if<AddRequest>(&request)) {
    if (bad(add->dir)) return true;
    for (const AddItem& item : add->items) {
      if (bad(item.filename)) return true;
    }
    return false;
  }
  if (const auto* cli = std::get_if<main::CliArgs>(&request)) return bad(cli->dir) || bad(cli->filename);
  if (const auto* capture = std::get_if<Capture>(&request)) return bad(capture->filename);
  return false;
}

// Relies on the variant listing its alternatives in the order of kRequestTypes; reordering one
// without the other would give requests the wrong name.
std::string_view request_type(const Request& request) { return kRequestTypes[request.index()]; }

}  // namespace ondrix::ipc
