// task runner
