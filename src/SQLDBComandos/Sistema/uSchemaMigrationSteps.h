#pragma once
// The numbered steps that bring a tenant database to the schema version this
// server expects. Every statement meets a database in any earlier state
// without failing (IF NOT EXISTS, OR REPLACE, data changes that test first),
// so a step may run again after its record was lost.

#include <cstdint>
#include <string>
#include <vector>

namespace velmar {

constexpr int32_t EXPECTED_SCHEMA_VERSION = 31;

struct TMigrationStep {
  int32_t Version = 0;
  std::string Name;
  std::vector<std::string> Statements;  // run one after the other, in this order
};

// Steps 1 to EXPECTED_SCHEMA_VERSION, in ascending order.
const std::vector<TMigrationStep>& MigrationSteps();

// The step of a version, or nullptr.
const TMigrationStep* FindMigrationStep(int32_t version);

}  // namespace velmar
