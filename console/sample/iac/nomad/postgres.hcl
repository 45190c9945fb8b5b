# One Postgres for the estate, pinned to the node that holds its volume.
job "postgres" {
  datacenters = ["home"]
  type        = "service"

  constraint {
    attribute = "${node.unique.name}"
    value     = "home-1"
  }

  group "db" {
    volume "pgdata" {
      type      = "host"
      source    = "pgdata"
      read_only = false
    }

    network {
      port "pg" { static = 5432 }
    }

    service {
      name = "postgres"
      port = "pg"

      check {
        type     = "tcp"
        interval = "10s"
        timeout  = "2s"
      }
    }

    task "postgres" {
      driver = "podman"

      config {
        image = "docker.io/library/postgres:16"
        ports = ["pg"]
      }

      volume_mount {
        volume      = "pgdata"
        destination = "/var/lib/postgresql/data"
      }

      template {
        data        = "POSTGRES_PASSWORD={{ with nomadVar \"nomad/jobs/postgres\" }}{{ .password }}{{ end }}"
        destination = "secrets/env"
        env         = true
      }

      resources {
        cpu    = 500
        memory = 1024
      }
    }
  }
}
