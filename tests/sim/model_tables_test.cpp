// docs/cpu-models.md publishes the models' figures: the tables there are the
// ones the models give now, so that a wrong price (4 clocks too many for a
// CALL FAR on the 386, for an INC mem16 on the 8088) fails here as well as
// in what it changes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "model_tables.h"

namespace {

std::string document() {
    std::ifstream file(std::string(TEST_SOURCE_DIR) + "/docs/cpu-models.md");
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(ModelTables, TheDocumentPublishesTheModelsFigures) {
    const std::string doc = document();
    ASSERT_FALSE(doc.empty());
    std::istringstream tables(sim::modelTables());
    std::string table, line;
    // Each table, whole, as the models give it (build/bench/interpreter_bench
    // --models prints them to paste).
    auto check = [&] {
        if (!table.empty()) {
            EXPECT_NE(doc.find(table), std::string::npos) << "docs/cpu-models.md lacks, as the models give it:\n" << table;
        }
        table.clear();
    };
    while (std::getline(tables, line)) {
        if (line.empty()) check();
        else table += line + "\n";
    }
    check();
}

}  // namespace
