# The workspace pod's companion on the cluster: registers the IDE in Consul so Fabio routes it.
job "marrowgleam" {
  datacenters = ["home"]
  type        = "service"

  group "ide" {
    network {
      port "ide" { static = 8443 }
    }

    service {
      name     = "marrowgleam"
      port     = "ide"
      provider = "consul"
      tags     = ["urlprefix-ide.home.arpa/"]

      check {
        type     = "tcp"
        interval = "30s"
        timeout  = "3s"
      }
    }

    task "register" {
      driver = "raw_exec"

      config {
        command = "/bin/sleep"
        args    = ["infinity"]
      }
    }
  }
}
