#!/bin/bash
# One range of a campaign per array task: range SLURM_ARRAY_TASK_ID, on SLURM_CPUS_PER_TASK
# threads. Submit from the repository's root (Slurm runs a copy of this script elsewhere, so the
# repository is found from SLURM_SUBMIT_DIR):
#
#   sbatch --array=0-N%K --cpus-per-task=T scripts/slurm/campaign.sbatch DIR [--program PATH]
#
# A task that is preempted, requeued or resubmitted resumes its range from its checkpoint; a
# finished range ends at once.
#SBATCH --job-name=prime-span-campaign
#SBATCH --requeue
#SBATCH --open-mode=append
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: sbatch --array=0-N --cpus-per-task=T scripts/slurm/campaign.sbatch DIR" \
    "[--program PATH]" >&2
  exit 2
fi
if [ -z "${SLURM_ARRAY_TASK_ID:-}" ]; then
  echo "campaign.sbatch: not an array task: submit it with sbatch --array=0-N" >&2
  exit 2
fi
tool=${SLURM_SUBMIT_DIR:-.}/scripts/prime-span-campaign
if [ ! -x "$tool" ]; then
  echo "campaign.sbatch: no \"$tool\": submit from the repository's root" >&2
  exit 2
fi
dir=$1
shift
echo "task $SLURM_ARRAY_TASK_ID of job ${SLURM_ARRAY_JOB_ID:-?} on $(hostname)," \
  "restarts ${SLURM_RESTART_COUNT:-0}"
exec "$tool" run "$dir" "$SLURM_ARRAY_TASK_ID" --threads "${SLURM_CPUS_PER_TASK:-1}" "$@"
