# Nightly base backup of Postgres to the NAS.
job "pg-backup" {
  datacenters = ["home"]
  type        = "batch"

  periodic {
    crons            = ["30 2 * * *"]
    time_zone        = "Europe/Berlin"
    prohibit_overlap = true
  }

  group "backup" {
    volume "nas" {
      type   = "host"
      source = "nas-backups"
    }

    task "basebackup" {
      driver = "podman"

      config {
        image   = "docker.io/library/postgres:16"
        command = "pg_basebackup"
        args    = ["-h", "postgres.service.consul", "-U", "replicator", "-D", "/backups/${NOMAD_ALLOC_ID}", "-Ft", "-z"]
      }

      volume_mount {
        volume      = "nas"
        destination = "/backups"
      }

      resources {
        cpu    = 200
        memory = 256
      }
    }
  }
}
