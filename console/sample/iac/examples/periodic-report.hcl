# Example: a periodic batch job. Copy into ops/nomad/jobs and adjust before planning.
job "report" {
  datacenters = ["home"]
  type        = "batch"

  periodic {
    crons            = ["0 6 * * 1"]
    prohibit_overlap = true
  }

  group "report" {
    task "report" {
      driver = "podman"

      config {
        image   = "registry.home.arpa/report:latest"
        command = "/usr/local/bin/weekly-report"
      }

      resources {
        cpu    = 100
        memory = 128
      }
    }
  }
}
