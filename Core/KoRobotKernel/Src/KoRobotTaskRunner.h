/*
 * Declares a runner around one KoRobotThreadJob; only CreateInstance makes one, since construction
 * and copying are private.
 */
#pragma once

#include <atomic>

#include "IKoRobotTask.h"

// Runner of one job: the job is called once per run.
class CKoRobotTaskRunner : public IKoRobotTaskRunner
{
public:
    static bool CreateInstance(const KoRobotThreadJob& job, IKoRobotTaskRunner** ppRunner);

    ~CKoRobotTaskRunner() override;

    void Init() override;
    int Execute(IKoRobotEvent* pRunEvent) override;
    void ClearResource() override;
    bool IsStop() override;
    void Copy(IKoRobotTaskRunner* pRunner) override;
    IKoRobotTaskRunner* Clone() override;

private:
    CKoRobotTaskRunner();
    CKoRobotTaskRunner(const CKoRobotTaskRunner&) = delete;
    CKoRobotTaskRunner& operator=(const CKoRobotTaskRunner&) = delete;

    bool _Init(const KoRobotThreadJob& job);

    KoRobotThreadJob m_job;
    // True once Execute has begun in the current run; Init clears it.
    std::atomic<bool> m_bStop;
};
