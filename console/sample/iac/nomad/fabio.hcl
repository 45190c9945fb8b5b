# Fabio on every client: routes come from the urlprefix- tags in Consul.
job "fabio" {
  datacenters = ["home"]
  type        = "system"

  group "fabio" {
    network {
      port "lb" { static = 9999 }
      port "ui" { static = 9998 }
    }

    task "fabio" {
      driver = "podman"

      config {
        image        = "docker.io/fabiolb/fabio:1.6.3"
        network_mode = "host"
      }

      env {
        registry_consul_addr = "127.0.0.1:8500"
      }

      resources {
        cpu    = 100
        memory = 64
      }
    }
  }
}
