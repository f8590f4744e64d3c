// The header map of one parsed web/v1 request: names kept in lower case, a
// later line replacing an earlier one of the same name. Entries are reused
// from request to request, so a worker's steady state allocates nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace workloads {

class webHeaders {
 public:
  // Forgets every entry; the storage stays for the next request.
  void Clear() { n_ = 0; }
  // Stores value under name in lower case, replacing an earlier value. The
  // value is not copied: it must outlive the next Clear.
  void Set(std::string_view name, std::string_view value);
  // The value stored under lowerName, or empty when there is none.
  std::string_view Get(std::string_view lowerName) const;

 private:
  struct entry {
    std::string name;
    std::string_view value;
  };
  std::vector<entry> entries_;
  size_t n_ = 0;
};

}  // namespace workloads
