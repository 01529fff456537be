#pragma once
// One upload as picupload-cli --device runs it: the programming worker over the real serial
// port, timed, with the process's CPU time over the same span.
#include <filesystem>
#include <string>

#include "image/code_table.h"
#include "link/programming_worker.h"

namespace picupload::support {

struct DeviceUpload {
  std::string box;     // the outcome text
  double seconds = 0;  // wall time from start to end
  double cpu = 0;      // CPU seconds the whole process used meanwhile
};

// Throws when the upload has not ended within a minute.
DeviceUpload UploadToDevice(const std::string& device, const image::CodeTable& table,
                            const std::filesystem::path& logPath,
                            const link::UploadOptions& options = {});

}  // namespace picupload::support
