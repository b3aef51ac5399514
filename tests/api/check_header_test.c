/* A C program: nuvra_check.h compiles as C99, and NUVRA_Check links and
   answers from C with its records as C sees them. */
#include <stddef.h>
#include <stdio.h>

#include "nuvra_check.h"

/* Check adds to this and carries on, so one run reports every failed expectation before main turns
   the count into its exit status. */
static int failures = 0;
static unsigned reports = 0;

static void Check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

/* Matches NuvraCheckReport, calling convention included, so main can assign it without a cast. */
static void NUVRA_API Count(const NuvraCheckFinding *finding, void *context) {
    (void)finding;
    (void)context;
    ++reports;
}

int main(void) {
    NuvraCheckSummary summary;
    NuvraCheckReport report = Count;

    Check(sizeof summary.findings / sizeof summary.findings[0] == NUVRA_FINDING_KINDS, "a count per kind");
    Check(offsetof(NuvraCheckFinding, kind) == 0, "the finding's kind first");
    Check(NUVRA_Check(NULL, 0, report, NULL, &summary) == NUVRA_E_INVALID_ARG, "null name");
    /* Has to follow the null-name call directly, as another export call could replace the last
       result. */
    Check(NUVRA_GetError() == NUVRA_E_INVALID_ARG, "the last result");
    Check(NUVRA_Check("sim:no-such-card", NUVRA_CHECK_REPAIR | NUVRA_CHECK_DRY_RUN, report, NULL, &summary) != NUVRA_OK,
          "no such card");
    /* main never initialises summary, so this expects NUVRA_Check to zero these fields even when
       it fails; reports covers both calls. */
    Check(summary.findings[0] == 0 && summary.fatBits == 0 && reports == 0, "nothing found on no card");
    /* 6 is the number of Check calls above and must change with them: one failure prints 5 passed,
       1 failed. */
    printf("%d passed, %d failed\n", 6 - failures, failures);
    return failures == 0 ? 0 : 1;
}
