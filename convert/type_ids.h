/*
 * type_ids.h — the server's data type ids, as column and parameter descriptions carry them
 * and as a bind names a parameter's type. Both Python faces and the benchmarks choose their
 * conversions by these names; an id not listed here is shown as text.
 */
#ifndef ZEMBRA_CONVERT_TYPE_IDS_H
#define ZEMBRA_CONVERT_TYPE_IDS_H

#include <stdint.h>

namespace ztype {

enum TypeId : uint64_t {
    kUnspecified = 0,      /* a parameter whose type the server infers from the statement */
    kBoolean = 5,
    kInteger = 6,
    kFloat = 7,
    kChar = 8,
    kVarchar = 9,
    kDate = 10,
    kTime = 11,
    kTimestamp = 12,
    kTimestampTz = 13,
    kInterval = 14,
    kTimeTz = 15,
    kNumeric = 16,
    kVarbinary = 17,
    kLongVarbinary = 116,
    kLongVarchar = 117,
};

} // namespace ztype

#endif
