// Whether the state database's folder lets this process make and write the
// database: SQLite makes the file and its -wal and -shm beside it, but never
// the folder, and says only "unable to open database file".
#ifndef ORVANE_GATEWAY_STATE_FOLDER_HPP
#define ORVANE_GATEWAY_STATE_FOLDER_HPP

#include <optional>
#include <string>

namespace orvaned {

struct StateFolderProblem {
    bool missing = false;  // the folder is not there (systemd makes it for the service)
    std::string why;       // names the folder, what is wrong and what to do
};

// What keeps this process from writing the database at `database_path`,
// from its folder and the file's permissions; nothing when all is well.
[[nodiscard]] std::optional<StateFolderProblem> state_folder_problem(const std::string& database_path);

}  // namespace orvaned

#endif
