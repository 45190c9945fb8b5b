# The public web front: stateless, behind Fabio, registered in Consul.
job "web" {
  datacenters = ["home"]
  type        = "service"

  group "web" {
    count = 3

    network {
      port "http" { to = 8080 }
    }

    service {
      name = "web"
      port = "http"
      tags = ["urlprefix-/"]

      check {
        type     = "http"
        path     = "/healthz"
        interval = "10s"
        timeout  = "2s"
      }
    }

    update {
      max_parallel     = 1
      min_healthy_time = "15s"
      auto_revert      = true
    }

    task "web" {
      driver = "podman"

      config {
        image = "registry.home.arpa/web:2026.12.2"
        ports = ["http"]
      }

      env {
        DATABASE_URL = "postgres://web@postgres.service.consul:5432/web"
      }

      resources {
        cpu    = 200
        memory = 256
      }
    }
  }
}
