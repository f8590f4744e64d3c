// The lower-cased, last-wins header map of a web/v1 request.
#include "workloads/web_headers.h"

namespace workloads {
namespace {

// Only ASCII A to Z change; every other byte is returned as it is.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool sameLower(std::string_view lowerName, std::string_view name) {
  if (lowerName.size() != name.size()) return false;
  for (size_t i = 0; i < name.size(); i++) {
    if (lowerName[i] != lower(name[i])) return false;
  }
  return true;
}

}  // namespace

void webHeaders::Set(std::string_view name, std::string_view value) {
  // Matching ignores case, so a repeated header in any casing overwrites the first entry's value.
  for (size_t i = 0; i < n_; i++) {
    if (sameLower(entries_[i].name, name)) {
      entries_[i].value = value;
      return;
    }
  }
  // Entries past n_ survive Clear and are reused.
  if (n_ == entries_.size()) entries_.emplace_back();
  entry& e = entries_[n_++];
  e.name.clear();
  for (char c : name) e.name += lower(c);
  e.value = value;
}

// lowerName must already be lower case, because stored names are lower case and the comparison is
// exact.
std::string_view webHeaders::Get(std::string_view lowerName) const {
  for (size_t i = 0; i < n_; i++) {
    if (entries_[i].name == lowerName) return entries_[i].value;
  }
  return {};
}

}  // namespace workloads
