#include "base/vklogger.h"
#include "service/pipeline/downloadinstance.h"

namespace vks {

// The update module is not part of this build yet: a download fails honestly.
void runWithUpdateModule(DownloadInstance& job) {
    logf(LOG_ERROR, u"Download of %1 failed: the update module is not available", job.Name);
    job.ErrorCode = constants::DLERR_GENERAL;
    job.setState(constants::STATE_ERROR);
}

}  // namespace vks
