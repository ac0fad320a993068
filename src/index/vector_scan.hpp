#pragma once
// An exact nearest-vector search over a sqlite-vec `vec0` table, read straight from
// the tables sqlite-vec keeps the vectors in. sqlite-vec's own query reads them the
// same way but adds up every distance term by term, one dependent addition after
// another; this scan reads each vector once, in pieces that stay in the processor's
// cache, ranks them with a sum the compiler can spread over vector lanes, and
// computes sqlite-vec's own distance for the vectors that can still be among the
// nearest. The rows, their distances and their order are sqlite-vec's (the order
// among rows of equal distance aside, which neither fixes).
//
// It reads one storage layout, the one sqlite-vec v0.1.9 writes; for any other
// version or layout open() gives nothing and the caller keeps sqlite-vec's query.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.hpp"

namespace hm::index {

struct NearVector {
  int64_t rowid = 0;
  float distance = 0;  // Euclidean, as sqlite-vec computes it
};

class VectorScan {
 public:
  // For the vec0 table `table`, declared with a primary key and one column of
  // `dim` 32-bit floats, when the loaded sqlite-vec and the table's storage are the
  // layout this scan reads.
  static std::optional<VectorScan> open(db::Connection& c, const std::string& table, size_t dim);

  // The `k` rows whose vectors are nearest to `query` (`dim` floats), nearest first.
  // Nothing when the stored data turn out not to be laid out as open() found: the
  // caller asks sqlite-vec then. Throws on a SQLite failure.
  std::optional<std::vector<NearVector>> nearest(db::Connection& c, const float* query, size_t k) const;

 private:
  VectorScan(const std::string& table, size_t dim);

  std::string chunks_sql_;
  std::string vectors_table_;
  size_t dim_;
};

}  // namespace hm::index
