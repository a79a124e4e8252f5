// Measurement of one client run for the comparison drivers: wall time and the process's CPU
// time around the measured call, and the process's peak resident size. Each driver prints one
// line "rows=R seconds=S cpu=C maxrss_kb=K" (and " bytes=B" for writes) that the comparison
// collects.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <cstdio>

namespace bench {

inline double monotonicSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

inline double cpuSeconds(const rusage &u)
{
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// The process's own peak resident size (VmHWM). getrusage's ru_maxrss would also count the
// parent's size at the fork that started this program, which Linux carries across exec.
inline long peakResidentKb()
{
    long kb = -1;
    if (FILE *status = fopen("/proc/self/status", "r")) {
        char line[256];
        while (fgets(line, sizeof line, status) != nullptr)
            if (sscanf(line, "VmHWM: %ld kB", &kb) == 1)
                break;
        fclose(status);
    }
    if (kb < 0) {
        rusage now{};
        getrusage(RUSAGE_SELF, &now);
        kb = now.ru_maxrss;
    }
    return kb;
}

class Measurement {
public:
    Measurement()
    {
        getrusage(RUSAGE_SELF, &startUsage_);
        start_ = monotonicSeconds();
    }

    void finish()
    {
        seconds_ = monotonicSeconds() - start_;
        getrusage(RUSAGE_SELF, &endUsage_);
    }

    // Peak RSS is read at the end of the process's work, with the result still alive. A
    // write measurement adds the bytes it sent.
    void report(long rows, long long bytes = -1) const
    {
        printf("rows=%ld seconds=%.6f cpu=%.6f maxrss_kb=%ld", rows, seconds_,
               cpuSeconds(endUsage_) - cpuSeconds(startUsage_), peakResidentKb());
        if (bytes >= 0)
            printf(" bytes=%lld", bytes);
        printf("\n");
        fflush(stdout);
    }

private:
    rusage startUsage_{};
    rusage endUsage_{};
    double start_ = 0;
    double seconds_ = 0;
};

}  // namespace bench
