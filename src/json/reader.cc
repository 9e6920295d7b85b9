// The tree reader: drives the pull reader through the whole text and appends
// nodes to the document in source order as they are met. Strings are decoded
// into one buffer sized for the whole text, so a tree costs two allocations
// (plus growth of the node array), or none when a document's buffers are reused.
#include "json/reader.h"

#include <algorithm>
#include <memory>

namespace velt::json {

class Reader {
 public:
  Reader(std::string_view text, Document& doc) : text_(text), doc_(doc), in_(text, prepare(text, doc)) {}

  std::optional<ParseError> run() {
    doc_.nodes_.clear();
    // Compact texts spend about ten bytes per node; growth takes care of the rest.
    doc_.nodes_.reserve(std::min<std::size_t>(text_.size() / 8 + 4, std::size_t{1} << 16));
    if (value() && in_.finish()) return std::nullopt;
    doc_.nodes_.clear();
    return in_.error();
  }

 private:
  // Decoded strings are never longer than their source text, so one buffer
  // of the text's size holds them all and never moves during the read.
  static char* prepare(std::string_view text, Document& doc) {
    if (doc.chars_capacity_ < text.size() + 1) {
      doc.chars_ = std::make_unique_for_overwrite<char[]>(text.size() + 1);
      doc.chars_capacity_ = text.size() + 1;
    }
    return doc.chars_.get();
  }

  Value& node(std::size_t index) noexcept { return doc_.nodes_[index]; }

  // Records a closed container: its item or member count and how many nodes follow it.
  void close(std::size_t index, Kind kind, std::size_t count) noexcept {
    Value& v = node(index);
    v.kind_ = kind;
    v.size_ = count;
    v.descendants_ = doc_.nodes_.size() - index - 1;
  }

  static void set_scalar(Value& v, const Token& t) noexcept {
    v.kind_ = t.kind;
    switch (t.kind) {
      case Kind::Boolean: v.boolean_ = t.boolean; break;
      case Kind::Unsigned: v.unsigned_ = t.unsigned_value; break;
      case Kind::Negative: v.negative_ = t.negative_value; break;
      case Kind::Float:
        v.float_ = t.float_value;
        v.boolean_ = t.boolean;
        break;
      case Kind::String:
        v.chars_ = t.string.data();
        v.size_ = t.string.size();
        break;
      default: break;
    }
  }

  // Appends a node for the next value (and its subtree). Nesting is bounded
  // by the pull reader, and so is this recursion.
  bool value() {
    Token t;
    if (!in_.next(t)) return false;
    const std::size_t index = doc_.nodes_.size();
    doc_.nodes_.emplace_back();
    node(index).begin_ = t.begin;
    std::size_t count = 0;
    bool more;
    if (t.kind == Kind::Array) {
      for (bool first = true;; first = false) {
        if (!in_.next_item(first, more)) return false;
        if (!more) break;
        if (!value()) return false;
        ++count;
      }
      close(index, Kind::Array, count);
    } else if (t.kind == Kind::Object) {
      Token key;
      for (bool first = true;; first = false) {
        if (!in_.next_key(first, more, key)) return false;
        if (!more) break;
        Value& k = doc_.nodes_.emplace_back();
        set_scalar(k, key);
        k.begin_ = key.begin;
        k.end_ = key.end;
        if (!in_.colon() || !value()) return false;
        ++count;
      }
      close(index, Kind::Object, count);
    } else {
      set_scalar(node(index), t);
    }
    node(index).end_ = in_.position();
    return true;
  }

  const std::string_view text_;
  Document& doc_;
  PullReader in_;
};

std::optional<ParseError> read_into(std::string_view text, Document& storage) { return Reader(text, storage).run(); }

Result<Document> read(std::string_view text) {
  Document document;
  if (auto error = read_into(text, document)) return std::move(*error);
  return document;
}

}  // namespace velt::json
