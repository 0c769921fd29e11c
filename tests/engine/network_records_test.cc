/*
 * Checks the JSON records sent to the page for connection and update checks. ToRecord maps each
 * check, and ToJson serialises it with the fields in a fixed order; the tls flag appears under the
 * key ssl.
 */
#include "engine/network_records.h"

#include <gtest/gtest.h>

namespace velmorin {
namespace {

TEST(NetworkRecordsTest, ConnectionCheckBecomesThePageRecord) {
  ConnectionCheck check{.connected = false, .tls = false, .server_url = "https://h:1"};
  EXPECT_EQ(ToJson(ToRecord(check)).dump(),
            R"({"connected":false,"ssl":false,"server_url":"https://h:1"})");
  check = {.connected = true, .tls = true, .server_url = "http://h"};
  EXPECT_EQ(ToJson(ToRecord(check)).dump(),
            R"({"connected":true,"ssl":true,"server_url":"http://h"})");
}

TEST(NetworkRecordsTest, UpdateCheckBecomesThePageRecord) {
  UpdateCheckSettings settings = UpdateCheckSettings::FromBuild();
  // The initial update check reports no update, the same current and latest version, the settings'
  // download page and an empty changelog.
  EXPECT_EQ(ToJson(ToRecord(InitialUpdateCheck(settings))).dump(),
            R"({"update_available":false,"current_version":"v3.1.0","latest_version":"v3.1.0",)"
            R"("download_url":")" +
                settings.download_page + R"(","changelog":""})");
  UpdateCheck check{.update_available = true,
                    .current_version = "v1",
                    .latest_version = "v2",
                    .download_url = "https://d/new"};
  // The check sets no changelog, so the record carries an empty string.
  EXPECT_EQ(ToJson(ToRecord(check)).dump(),
            R"({"update_available":true,"current_version":"v1","latest_version":"v2",)"
            R"("download_url":"https://d/new","changelog":""})");
}

}  // namespace
}  // namespace velmorin
