#include "index/vector_scan.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace hm::index {
namespace {

constexpr const char* kKnownVersion = "v0.1.9";

// Vectors read at a time: 192 KiB at 768 dimensions, well inside a core's cache.
constexpr size_t kPiece = 64;

// Two sums of the same non-negative terms in different orders differ by at most
// about 2 (dim - 1) u of the total (u = 2^-24): 1e-4 at 768 dimensions. A vector
// whose ranking sum exceeds the k-th distance by more than this margin cannot be
// among the k nearest.
constexpr float kMargin = 1e-3f;

std::string one_text(db::Connection& c, const std::string& sql) {
  db::Statement s(c, sql);
  return s.step() ? s.str("v") : std::string();
}

std::string columns(db::Connection& c, const std::string& table) {
  db::Statement s(c, "PRAGMA table_info(\"" + table + "\")");
  std::string out;
  while (s.step()) out += s.str("name") + ",";
  return out;
}

// sqlite-vec's distance, term by term in order, with its rounding.
float exact_distance_squared(const float* a, const float* b, size_t dim) {
  float sum = 0;
  for (size_t i = 0; i < dim; ++i) {
    const float t = a[i] - b[i];
    sum += t * t;
  }
  return sum;
}

// The same sum in sixteen independent lanes: only for ranking.
float ranking_distance_squared(const float* a, const float* b, size_t dim) {
  float lanes[16] = {};
  size_t i = 0;
  for (; i + 16 <= dim; i += 16) {
    for (size_t j = 0; j < 16; ++j) {
      const float t = a[i + j] - b[i + j];
      lanes[j] += t * t;
    }
  }
  for (; i < dim; ++i) {
    const float t = a[i] - b[i];
    lanes[0] += t * t;
  }
  float sum = 0;
  for (float lane : lanes) sum += lane;
  return sum;
}

bool valid(std::string_view validity, size_t slot) {
  return (static_cast<unsigned char>(validity[slot / 8]) >> (slot % 8)) & 1u;
}

// The k nearest so far, nearest first, by sqlite-vec's squared distance.
class Nearest {
 public:
  explicit Nearest(size_t k) : k_(k) {}

  // Whether a vector whose ranking sum is `ranking` may still be among them.
  bool may_take(float ranking) const { return best_.size() < k_ || ranking <= best_.back().second * (1 + kMargin); }

  void offer(int64_t rowid, float squared) {
    if (best_.size() == k_ && !(squared < best_.back().second)) return;
    const auto at = std::upper_bound(best_.begin(), best_.end(), squared,
                                     [](float d, const auto& entry) { return d < entry.second; });
    best_.insert(at, {rowid, squared});
    if (best_.size() > k_) best_.pop_back();
  }

  std::vector<NearVector> take() const {
    std::vector<NearVector> out;
    for (const auto& [rowid, squared] : best_) {
      out.push_back({rowid, static_cast<float>(std::sqrt(static_cast<double>(squared)))});
    }
    return out;
  }

 private:
  size_t k_;
  std::vector<std::pair<int64_t, float>> best_;
};

}  // namespace

VectorScan::VectorScan(const std::string& table, size_t dim)
    : chunks_sql_("SELECT c.chunk_id AS chunk_id, c.size AS size, c.validity AS validity, c.rowids AS rowids, "
                  "v._rowid_ AS at FROM \"" + table + "_chunks\" AS c LEFT JOIN \"" + table +
                  "_vector_chunks00\" AS v ON v.rowid = c.chunk_id ORDER BY c.chunk_id"),
      vectors_table_(table + "_vector_chunks00"),
      dim_(dim) {}

std::optional<VectorScan> VectorScan::open(db::Connection& c, const std::string& table, size_t dim) {
  try {
    if (one_text(c, "SELECT vec_version() AS v") != kKnownVersion) return std::nullopt;
    if (one_text(c, "SELECT value AS v FROM \"" + table + "_info\" WHERE key = 'CREATE_VERSION'") != kKnownVersion) {
      return std::nullopt;
    }
    // One vector column, no partition key, no metadata columns.
    if (columns(c, table + "_chunks") != "chunk_id,size,validity,rowids," ||
        columns(c, table + "_vector_chunks00") != "rowid,vectors," || !columns(c, table + "_vector_chunks01").empty() ||
        !columns(c, table + "_metadatachunks00").empty()) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;  // a table or function missing: another layout
  }
  return VectorScan(table, dim);
}

std::optional<std::vector<NearVector>> VectorScan::nearest(db::Connection& c, const float* query, size_t k) const {
  if (k == 0) return std::vector<NearVector>{};
  const size_t vector_bytes = dim_ * sizeof(float);
  Nearest nearest(k);
  std::vector<float> piece(kPiece * dim_);
  db::Statement chunks(c, chunks_sql_);
  while (chunks.step()) {
    const int64_t chunk_id = chunks.integer("chunk_id");
    const auto size = static_cast<size_t>(chunks.integer("size"));
    const std::string_view validity = chunks.blob("validity");
    const std::string_view rowids = chunks.blob("rowids");
    if (chunks.integer("at") != chunk_id || size % 8 != 0 || validity.size() != size / 8 ||
        rowids.size() != size * sizeof(int64_t)) {
      return std::nullopt;
    }
    const db::BlobReader vectors(c, vectors_table_.c_str(), "vectors", chunk_id);
    if (vectors.size() != size * vector_bytes) return std::nullopt;
    for (size_t first = 0; first < size; first += kPiece) {
      const size_t count = std::min(kPiece, size - first);
      bool read = false;  // a piece without a valid slot is never read
      for (size_t i = 0; i < count; ++i) {
        if (!valid(validity, first + i)) continue;
        if (!read) vectors.read(piece.data(), count * vector_bytes, first * vector_bytes);
        read = true;
        const float* v = piece.data() + i * dim_;
        if (!nearest.may_take(ranking_distance_squared(v, query, dim_))) continue;
        int64_t rowid = 0;
        std::memcpy(&rowid, rowids.data() + (first + i) * sizeof(int64_t), sizeof rowid);
        nearest.offer(rowid, exact_distance_squared(v, query, dim_));
      }
    }
  }
  return nearest.take();
}

}  // namespace hm::index
