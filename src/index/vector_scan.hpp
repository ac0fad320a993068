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
// Fast path. It stands in for sqlite-vec's k-nearest query (`embedding MATCH ? AND
// k = ?` on a vec0 table) of sqlite-vec 0.1.9, the loadable vec0.so of the npm
// package sqlite-vec-linux-x64@0.1.9 (scripts/setup-sqlite-vec.sh), and reads the
// one storage layout that version writes. k = 5 of 5,000 vectors of 768 floats:
// 3.13 ms through the index against 7.23 ms for sqlite-vec's query
// (bench/chat_bench.sh, as fast as a plain loop over the same vectors in memory),
// 4.39 ms against 8.06 ms for the two alone (bench/fast_paths.sh, "vectors":
// 0.54x). For any other version or layout open() gives nothing, and when the stored
// data turn out otherwise nearest() gives nothing; SqliteVecIndex then asks
// sqlite-vec's query, as it does for a query vector of another length (which
// sqlite-vec refuses). tests/index/vector_scan_test.cpp proves the answers are
// sqlite-vec's own, rows and distances bit for bit:
// VectorScanTest.FindsWhatSqliteVecFindsWithItsDistances (three storage chunks with
// removed rows and an emptied piece, k up to more than there are),
// FindsWhatSqliteVecFindsAtTheEdges (crowded unit vectors, large and tiny
// magnitudes, repeated vectors, a zero query, distances that differ only in their
// rounding), KnowledgeSearchJoinsTheHitsToTheirChunks and
// AnotherVersionsTableKeepsSqliteVecsQuery (the fallback, with the same hits).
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
