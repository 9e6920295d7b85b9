// PCRE2 behind the Regex type. Compile options fix the remaining rules:
// UTF + UCP, `$` only at the very end without (?m), line feed as the only
// newline (so `.` stops only there), and `^` under (?m) also after a final line feed.
#include "text/regex.h"

#include "text/pattern_translation.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>

namespace velt::text {
namespace {

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const noexcept { pcre2_match_data_free(data); }
};

// One match block per thread: searches never share scratch space across threads,
// and searches on one thread never nest.
pcre2_match_data* thread_match_data() {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create(1, nullptr));
  if (!data) throw std::bad_alloc();
  return data.get();
}

struct MatchContextDeleter {
  void operator()(pcre2_match_context* ctx) const noexcept { pcre2_match_context_free(ctx); }
};

// PCRE2's default limits stop a lazy scan across ten megabytes (an unclosed code
// fence) with an error. Every pattern here runs in time linear in the text, so
// the limits are lifted instead: a long text takes longer, it never fails.
pcre2_match_context* unlimited_match_context() {
  static const std::unique_ptr<pcre2_match_context, MatchContextDeleter> ctx = [] {
    std::unique_ptr<pcre2_match_context, MatchContextDeleter> made(pcre2_match_context_create(nullptr));
    if (!made) throw std::bad_alloc();
    pcre2_set_match_limit(made.get(), UINT32_MAX);
    pcre2_set_depth_limit(made.get(), UINT32_MAX);
    pcre2_set_heap_limit(made.get(), UINT32_MAX);
    return made;
  }();
  return ctx.get();
}

struct CompileContextDeleter {
  void operator()(pcre2_compile_context* ctx) const noexcept { pcre2_compile_context_free(ctx); }
};

}  // namespace

Regex::Regex(std::string_view pattern, BoundaryRewrite boundaries) {
  const std::string translated = translate_pattern(pattern, boundaries);
  std::unique_ptr<pcre2_compile_context, CompileContextDeleter> ctx(pcre2_compile_context_create(nullptr));
  if (!ctx) throw std::bad_alloc();
  pcre2_set_newline(ctx.get(), PCRE2_NEWLINE_LF);
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  const uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_CIRCUMFLEX;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), options,
                                   &error_code, &error_offset, ctx.get());
  if (code == nullptr) throw std::logic_error("valid regex");
  code_ = code;
  jit_ = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
}

Regex::~Regex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

bool Regex::find_from(std::string_view subject, std::size_t start, MatchSpan& span) const {
  auto* code = static_cast<pcre2_code*>(code_);
  pcre2_match_data* data = thread_match_data();
  const auto* bytes = reinterpret_cast<PCRE2_SPTR>(subject.data());
  // The subject is a Utf8Text, validated once on construction: no UTF check here.
  pcre2_match_context* context = unlimited_match_context();  // read-only after its first use
  int rc = PCRE2_ERROR_NOMATCH;
  if (jit_) {
    rc = pcre2_jit_match(code, bytes, subject.size(), start, 0, data, context);
    // The JIT's backtracking stack is small; the interpreter keeps its frames on the heap.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
      rc = pcre2_match(code, bytes, subject.size(), start, PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT, data, context);
  } else {
    rc = pcre2_match(code, bytes, subject.size(), start, PCRE2_NO_UTF_CHECK, data, context);
  }
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
  if (rc < 0) throw std::runtime_error("regex search failed");
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  span = MatchSpan{ovector[0], ovector[1]};
  return true;
}

std::size_t Regex::next_start(std::string_view subject, const MatchSpan& span) noexcept {
  if (span.end > span.start) return span.end;
  // An empty match: step over one whole character so the scan always advances.
  if (span.end >= subject.size()) return subject.size() + 1;
  std::size_t pos = span.end;
  next_code_point(subject, pos);
  return pos;
}

bool Regex::is_match(const Utf8Text& text) const { return is_match(text, 0); }

bool Regex::is_match(const Utf8Text& text, std::size_t start) const {
  MatchSpan span;
  return start <= text.size() && find_from(text.view(), start, span);
}

std::size_t Regex::count(const Utf8Text& text) const {
  std::size_t n = 0;
  for_each_match(text, [&](const MatchSpan&) {
    ++n;
    return true;
  });
  return n;
}

std::vector<MatchSpan> Regex::find_all(const Utf8Text& text) const {
  std::vector<MatchSpan> spans;
  for_each_match(text, [&](const MatchSpan& span) {
    spans.push_back(span);
    return true;
  });
  return spans;
}

std::vector<std::string_view> Regex::split(const Utf8Text& text) const {
  const std::string_view s = text.view();
  std::vector<std::string_view> pieces;
  std::size_t last = 0;
  for_each_match(text, [&](const MatchSpan& span) {
    pieces.push_back(s.substr(last, span.start - last));
    last = span.end;
    return true;
  });
  pieces.push_back(s.substr(last));
  return pieces;
}

}  // namespace velt::text
