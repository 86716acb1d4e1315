// Section generation and document output are not part of the job yet: the
// job stops after its analyses with no document saved, so its record is the
// failure form.
#include "services/report/plancraft/pipeline/business_plan.hpp"

namespace plancraft::pipeline {

void generate_and_save(JobHost &, const JobArgs &, Progress &, JobState &) {}

}  // namespace plancraft::pipeline
