// The other packages' tests' connection to a store's file, over the store tests' raw SQL.
#include "store/testing/raw_file.h"

#include "store/testing/internal/raw_sql.h"

namespace quarnel::store::testing {

RawFile::RawFile(const std::string& path) : conn_(RawConnection(path)) {}

RawFile::~RawFile() = default;

void RawFile::Exec(const std::string& sql) { testing::Exec(*conn_, sql); }

std::string RawFile::Text(const std::string& sql) { return QueryText(*conn_, sql); }

}  // namespace quarnel::store::testing
